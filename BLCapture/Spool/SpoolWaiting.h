// A spool found on disk, left there by this or an earlier process: its info, its two files and
// the data file's size. Spool::waiting() lists them; Spool::resume() and Spool::upload() take one.
//
//   for (const SpoolWaiting& found : Spool::waiting(*Spool::directory())) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "BLCapture/Spool/SpoolInfo.h"

namespace brimlow {

struct SpoolWaiting {
  SpoolInfo info;
  std::filesystem::path fileURL;
  std::filesystem::path infoURL;
  int64_t bytes = 0;  // 0 when the data file is missing or its size cannot be read

  std::string id() const { return info.key(); }
  bool operator==(const SpoolWaiting&) const = default;
};

}  // namespace brimlow
