// Channel 1's source, the computer's sound: everything every other process plays, taken with
// a mono process tap that leaves this process out and read through a private capture device
// built around the default output. Each buffer goes on as 48 kHz mono floats with its host
// time. probePermission() makes and drops a short-lived tap so the system can ask the user.
// When the sound server goes away the channel gets silence while the tap is made anew
// (RecordingKeeper), quietly: its format lines are logged once per start. The tap follows the
// default output: when it changes, or its output goes, the tap is made anew on the new
// default's sound, silent while there is no output; one "tap: " line per change.
//
//   SystemAudioTap::log.set(sendLogLine);
//   auto tap = std::make_shared<SystemAudioTap>();
//   tap->start(onSamples);   // may throw CaptureError (systemAudioDenied or audio)
//   tap->stop();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BLCapture/Audio/RecordingKeeper.h"
#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/LogHook.h"
#include "Platform/Devices/SystemAudioBackend.h"

namespace brimlow {

class SystemAudioTap : public AudioSource {
 public:
  // Lines beginning "tap: ".
  static LogHook log;

  // Touches no hardware.
  explicit SystemAudioTap(
      std::shared_ptr<SystemAudioBackend> backend = SystemAudioBackend::system(),
      RecordingKeeper::Options keeping = {});
  ~SystemAudioTap() override;

  static void probePermission();
  static void probePermission(SystemAudioBackend& backend);

  void start(OnSamples onSamples) override;
  void stop() override;
  void setOnRestart(OnRestart onRestart) override { onRestart_ = std::move(onRestart); }

  uint32_t tapID() const { return tapID_; }
  uint32_t aggregateID() const { return aggregateID_; }

 private:
  void open(const std::weak_ptr<RecordingKeeper>& keeper, bool announce);
  void tearDown();
  RecordingKeeper::Reopened reopen(RecordingKeeper::Cause cause,
                                   const std::weak_ptr<RecordingKeeper>& weakKeeper,
                                   RecordingKeeper& keeper);
  bool defaultOutputIsRecorded();
  void destroyTap();
  uint32_t ownProcessObject();
  StreamDescription tapFormat(uint32_t tap);
  std::string defaultOutputUID();
  std::vector<std::string> inputStreams(uint32_t device);
  void createAggregateDevice(const std::string& outputUID, const std::string& tapUUID);
  void registerIOBlock(const AudioFormat& audioFormat, const std::weak_ptr<RecordingKeeper>& keeper,
                       bool announce);

  std::shared_ptr<SystemAudioBackend> backend_;
  RecordingKeeper::Options keeping_;
  std::shared_ptr<RecordingKeeper> keeper_;
  OnRestart onRestart_;
  uint32_t tapID_ = 0;
  uint32_t aggregateID_ = 0;
  uint32_t procID_ = 0;  // 0: none
  bool running_ = false;
  // The output whose sound is recorded now (its unique id); empty while there is none.
  std::string recorded_;
};

}  // namespace brimlow
