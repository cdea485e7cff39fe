// A spool data file's records from any bytes, as a file cut short or damaged on disk would be:
// what is read back encodes to records that read back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "BLCapture/Spool/SpoolFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  const int64_t whole = brimlow::SpoolFile::wholeRecordsLength(bytes);
  if (whole < 0 || whole > int64_t(size)) std::abort();
  std::vector<brimlow::SpoolFrame> frames = brimlow::SpoolFile::decodeRecords(bytes);
  brimlow::SpoolBytes again;
  for (const brimlow::SpoolFrame& frame : frames) {
    if (frame.channel < 0 || frame.seq < 0 || frame.t < 0) std::abort();
    brimlow::SpoolBytes record = brimlow::SpoolFile::encodeRecord(frame);
    again.insert(again.end(), record.begin(), record.end());
  }
  if (brimlow::SpoolFile::decodeRecords(again) != frames) std::abort();
  return 0;
}
