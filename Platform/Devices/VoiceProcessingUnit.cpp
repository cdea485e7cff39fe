/*
 * Reports voice processing as absent: system() hands out an object whose newInstance() fails and
 * leaves the caller's unit pointer untouched.
 */
#include "Platform/Devices/VoiceProcessingUnit.h"

#include <pulse/def.h>

namespace brimlow {

namespace {

class NoVoiceProcessing : public VoiceProcessing {
 public:
  bool exists() override { return false; }
  int32_t newInstance(std::unique_ptr<VoiceProcessingUnit>*) override {
    return -PA_ERR_NOTSUPPORTED;
  }
};

}  // namespace

std::unique_ptr<VoiceProcessing> VoiceProcessing::system() {
  return std::make_unique<NoVoiceProcessing>();
}

}  // namespace brimlow
