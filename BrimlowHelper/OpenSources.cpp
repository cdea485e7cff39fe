/*
 * Builds the pair of sources for a capture run from the requested kind: synthetic sound, one or
 * two looping files, or the real devices. The device path waits for the permission answer and
 * reaches the system through the SourceMaker hooks; the synthetic path uses a hook too, while the
 * file paths construct LoopingFileSource directly. Nothing here starts a source, so the caller
 * gets both channels unstarted, or an exception.
 */
#include "BrimlowHelper/OpenSources.h"

#include "BLCapture/Audio/AudioInputs.h"
#include "BLCapture/Audio/MicrophoneSource.h"
#include "BLCapture/Audio/Permissions.h"
#include "BLCapture/Audio/SystemAudioTap.h"
#include "BLCapture/Core/CaptureError.h"
#include "BrimlowHelper/LoopingFileSource.h"
#include "BrimlowHelper/SyntheticSource.h"

namespace brimlow {
namespace {

constexpr float kMicPitch = 180;
constexpr float kOtherPitch = 260;
constexpr double kRate = 48000;

OpenSources synthetic(const SourceMaker& maker) {
  return {maker.makeSynthetic(kMicPitch), maker.makeSynthetic(kOtherPitch), std::nullopt,
          "made-up sound on both channels"};
}

OpenSources twoFiles(const std::filesystem::path& first, const std::filesystem::path& second) {
  auto mic = std::make_shared<LoopingFileSource>(first, 0.0);
  auto other = std::make_shared<LoopingFileSource>(second, 0.0);
  return {mic, other, std::nullopt,
          first.filename().string() + " as the microphone and " + second.filename().string() +
              " as the computer's sound"};
}

// One file on both channels, the second from half-way, so the two are never alike.
OpenSources oneFile(const std::filesystem::path& file) {
  // Decoded once: the first source takes a copy because the samples are moved into the second.
  std::vector<float> samples = LoopingFileSource::readFile(file);
  auto mic = std::make_shared<LoopingFileSource>(samples, 0.0);
  // A file of 480000 samples lasts 10 s, so the second source starts at 5 s, sample 240000.
  const double seconds = static_cast<double>(mic->sampleCount()) / kRate;
  auto other = std::make_shared<LoopingFileSource>(std::move(samples), seconds / 2);
  return {mic, other, std::nullopt,
          file.filename().string() + " (" + std::to_string(static_cast<int64_t>(seconds)) +
              " s) on both channels, the second from half-way"};
}

std::string microphoneLine(const std::optional<AudioInput>& input) {
  if (!input) return "microphone: the system default";
  return "microphone: " + input->name + " (" + input->uid + ")" +
         (input->silenced() ? ", at zero volume" : "");
}

// The permission comes first: a refusal throws before an input is chosen, system audio is probed
// or a source is made.
rt::Task<OpenSources> devices(std::optional<std::string> micUID, const SourceMaker& maker,
                              std::function<void(const std::string&)> log) {
  log("microphone permission before the ask: " + maker.microphoneStatus());
  rt::Task<bool> asking = maker.requestMicrophone();
  const bool allowed = co_await asking;
  log("microphone permission after the ask: " + maker.microphoneStatus());
  if (!allowed) throw CaptureError::microphoneDenied();
  std::optional<AudioInput> input = maker.preferredInput(micUID);
  log(microphoneLine(input));
  maker.probeSystemAudio();
  OpenSources sources;
  sources.mic = maker.makeMicrophone(input ? std::optional(input->id) : std::nullopt);
  sources.other = maker.makeSystemAudio();
  sources.description = devicesDescription(input);
  // Moved last, since the lines above still read it. It stays empty for the system default as well
  // as for test sources, so an empty value does not tell the two apart.
  sources.microphone = std::move(input);
  co_return sources;
}

}  // namespace

std::string devicesDescription(const std::optional<AudioInput>& input) {
  return "the microphone (" + (input ? input->name : "the system default") +
         ") and the computer's sound";
}

SourceMaker SourceMaker::system() {
  return {
      [] { return Permissions::microphoneStatus(); },
      [] { return Permissions::requestMicrophone(); },
      [](const std::optional<std::string>& uid) { return AudioInputs::preferred(uid); },
      [] { SystemAudioTap::probePermission(); },
      [](std::optional<uint32_t> device) -> std::shared_ptr<AudioSource> {
        return std::make_shared<MicrophoneSource>(device);
      },
      []() -> std::shared_ptr<AudioSource> { return std::make_shared<SystemAudioTap>(); },
      [](float pitch) -> std::shared_ptr<AudioSource> {
        return std::make_shared<SyntheticSource>(pitch);
      },
  };
}

// maker is held by reference across the suspension, so the caller must keep it alive until the
// task finishes; micUID and log are held by value.
rt::Task<OpenSources> openSources(const CaptureCommand::Source& source,
                                  std::optional<std::string> micUID, const SourceMaker& maker,
                                  std::function<void(const std::string&)> log) {
  using Kind = CaptureCommand::Source::Kind;
  switch (source.kind) {
    case Kind::synthetic:
      co_return synthetic(maker);
    case Kind::files:
      if (source.files.size() == 2) co_return twoFiles(source.files[0], source.files[1]);
      // Any count but two lands here and plays the first file; an empty list makes at() throw
      // std::out_of_range.
      co_return oneFile(source.files.at(0));
    case Kind::devices: {
      rt::Task<OpenSources> opening = devices(std::move(micUID), maker, std::move(log));
      co_return co_await opening;
    }
  }
  // Each case returns, so only a kind outside the three gets here.
  throw CaptureError::audio("no such source");
}

}  // namespace brimlow
