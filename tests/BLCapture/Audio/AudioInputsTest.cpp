/*
 * Checks how AudioInputs lists the inputs and picks one of them, using devices held in memory.
 * FakeDevices answers from a list of ids and a map of FakeDevice records, where an unset optional
 * stands for a read that fails. A test fills in the records and the default input first, then
 * calls all or preferred and compares the result.
 */
#include "BLCapture/Audio/AudioInputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace brimlow {
namespace {

struct FakeDevice {
  // One stream with one channel makes a device an input unless a test says otherwise, but without
  // a uid it is still left out of the list.
  std::optional<std::vector<uint32_t>> streams = std::vector<uint32_t>{1};
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<float> mainVolume;
  std::optional<float> firstChannelVolume;
};

class FakeDevices : public AudioDevices {
 public:
  std::optional<std::vector<uint32_t>> ids = std::vector<uint32_t>{};
  std::optional<uint32_t> defaultInput;
  std::map<uint32_t, FakeDevice> devices;

  void add(uint32_t id, FakeDevice device) {
    // The listing follows the order of these calls, as the map would sort by id. ids must hold a
    // value here, since using the arrow on an empty optional is undefined.
    ids->push_back(id);
    devices[id] = std::move(device);
  }

  std::optional<std::vector<uint32_t>> deviceIDs() override { return ids; }
  std::optional<uint32_t> defaultInputDevice() override { return defaultInput; }
  std::optional<std::vector<uint32_t>> inputStreamChannels(uint32_t id) override {
    return devices.at(id).streams;
  }
  std::optional<std::string> uid(uint32_t id) override { return devices.at(id).uid; }
  std::optional<std::string> name(uint32_t id) override { return devices.at(id).name; }
  std::optional<float> inputVolume(uint32_t id, uint32_t element) override {
    // Any element other than the main one reads as the first channel. An id that was never added
    // makes at throw.
    return element == kMainElement ? devices.at(id).mainVolume : devices.at(id).firstChannelVolume;
  }
};

// A device with a unique id "u<id>", a name and a main volume.
FakeDevice device(uint32_t id, std::optional<float> volume) {
  return FakeDevice{std::vector<uint32_t>{1}, "u" + std::to_string(id), "Mic " + std::to_string(id),
                    volume, std::nullopt};
}

TEST(AudioInputs, ListsDevicesWithInputChannelsAndAUniqueIdInDeviceOrder) {
  FakeDevices devices;
  devices.add(7, {std::vector<uint32_t>{2}, "stereo", "Stereo Mic", 0.5f, std::nullopt});
  devices.add(3, {std::vector<uint32_t>{0, 0}, "output-only", "Speakers", 1.0f, std::nullopt});
  devices.add(4, {std::vector<uint32_t>{}, "no-streams", "Nothing", 1.0f, std::nullopt});
  devices.add(5, {std::nullopt, "unreadable", "Broken", 1.0f, std::nullopt});
  devices.add(6, {std::vector<uint32_t>{1}, std::nullopt, "No Id", 1.0f, std::nullopt});
  devices.add(2, {std::vector<uint32_t>{1, 1}, "nameless", std::nullopt, std::nullopt, 0.25f});
  devices.add(9, {std::vector<uint32_t>{1}, "mute", "Muted", std::nullopt, std::nullopt});
  devices.defaultInput = 2;

  // Device 3 has streams without channels, 4 has no streams, 5 can't be read and 6 has no unique
  // id. That leaves 7, 2 and 9, in the order they were added and not by number.
  std::vector<AudioInput> inputs = AudioInputs::all(devices);

  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0], (AudioInput{7, "stereo", "Stereo Mic", 0.5f, false}));
  // The name falls back, and the volume comes from element 1 when element 0 fails.
  EXPECT_EQ(inputs[1], (AudioInput{2, "nameless", "Microphone", 0.25f, true}));
  EXPECT_EQ(inputs[2], (AudioInput{9, "mute", "Muted", std::nullopt, false}));
}

TEST(AudioInputs, AnUnreadableDeviceListGivesNothingAndAnUnreadableDefaultMarksNone) {
  FakeDevices devices;
  devices.add(1, device(1, 1.0f));
  EXPECT_FALSE(AudioInputs::all(devices).at(0).isSystemDefault);
  devices.ids.reset();
  EXPECT_TRUE(AudioInputs::all(devices).empty());
  EXPECT_FALSE(AudioInputs::preferred(std::nullopt, devices));
}

struct PreferredCase {
  const char* what;
  std::vector<std::optional<float>> volumes;  // devices 1, 2, 3 ...
  std::optional<uint32_t> defaultInput;
  std::optional<std::string> uid;
  std::string expected;
};

TEST(AudioInputs, PreferredFollowsTheNameThenTheDefaultThenTheVolume) {
  // A NaN counts as audible because it compares unequal to zero. An unknown volume does not: with
  // volumes of none, 0 and 0 and device 2 as the default, device 1 is passed over and the muted
  // default stays.
  const float nan = std::nanf("");
  const std::vector<PreferredCase> cases = {
      {"named device even at zero volume", {1.0f, 0.0f}, 1, "u2", "u2"},
      {"unknown name: muted default gives way", {0.0f, 0.6f}, 1, "gone", "u2"},
      {"muted default gives way to the first audible", {0.7f, 0.0f, 0.6f}, 2, {}, "u1"},
      {"negative zero counts as zero", {-0.0f, 0.6f}, 1, {}, "u2"},
      {"every device muted or without volume", {std::nullopt, 0.0f, 0.0f}, 2, {}, "u2"},
      {"no default: the first", {0.3f, 0.6f}, {}, {}, "u1"},
      {"no default and the first muted", {0.0f, 0.6f}, {}, {}, "u2"},
      {"not-a-number counts as not zero", {0.0f, nan}, 1, {}, "u2"},
      {"audible default stays", {0.2f, 0.9f}, 2, {}, "u2"},
  };
  for (const PreferredCase& test : cases) {
    FakeDevices devices;
    // Ids start at 1 and volumes at index 0, so "u2" has volumes[1].
    for (uint32_t id = 1; id <= test.volumes.size(); ++id) {
      devices.add(id, device(id, test.volumes[id - 1]));
    }
    devices.defaultInput = test.defaultInput;
    auto chosen = AudioInputs::preferred(test.uid, devices);
    ASSERT_TRUE(chosen) << test.what;
    EXPECT_EQ(chosen->uid, test.expected) << test.what;
  }
}

TEST(AudioInputs, AnInputIsSilencedOnlyAtAKnownZeroVolume) {
  EXPECT_TRUE((AudioInput{1, "u", "n", 0.0f, false}).silenced());
  EXPECT_TRUE((AudioInput{1, "u", "n", -0.0f, false}).silenced());
  EXPECT_FALSE((AudioInput{1, "u", "n", std::nullopt, false}).silenced());
  EXPECT_FALSE((AudioInput{1, "u", "n", 0.01f, false}).silenced());
  // Unknown and zero must also differ in comparison, or the listing tests could not tell a failed
  // volume read from a muted device.
  EXPECT_NE((AudioInput{1, "u", "n", std::nullopt, false}), (AudioInput{1, "u", "n", 0.0f, false}));
}

}  // namespace
}  // namespace brimlow
