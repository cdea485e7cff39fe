// A spool's info file from any text, as a later process finds it on disk: it reads as an info
// or as nothing, and an info read is written back to a file that reads again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BLCapture/Spool/SpoolInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info =
      brimlow::SpoolInfo::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  info->rolesByChannel();
  info->ackedByChannel();
  if (!brimlow::SpoolInfo::decode(info->encode())) std::abort();
  return 0;
}
