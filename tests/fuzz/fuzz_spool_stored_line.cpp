// A text spool's stored line from any bytes: it reads as a line or as nothing, and a line read
// is written back to JSON that reads as a line again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "BLCapture/Spool/SpoolFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto stored = brimlow::SpoolFile::decodeStoredLine(bytes);
  brimlow::SpoolFrame frame{0, 0, 0, brimlow::SpoolBytes(bytes.begin(), bytes.end())};
  auto line = brimlow::SpoolFile::line(frame);
  if (!stored) return 0;
  brimlow::SpoolBytes encoded = brimlow::SpoolFile::encodeStoredLine(*stored);
  if (encoded.size() > size_t(brimlow::SpoolFile::kMaxPayload)) std::abort();
  if (!brimlow::SpoolFile::decodeStoredLine(encoded)) std::abort();
  return 0;
}
