// Real capture against the private sound server of scripts/pulse-rig.sh ("speakers", whose
// monitor is the computer's sound, and "testmic", fed through "micfeed"). Skipped when no rig
// runs; the tests take a file lock so that parallel test processes never share the speakers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "BLCapture/Audio/AudioInputs.h"
#include "BLCapture/Audio/MicrophoneSource.h"
#include "BLCapture/Audio/SystemAudioTap.h"
#include "BLCapture/Core/CaptureError.h"
#include "Platform/Pulse/PulseConnection.h"
#include "Support/PrivateRig.h"
#include "Support/RigDevices.h"
#include "Support/RigLock.h"
#include "Support/SpeechFixtures.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;

// At this rate 480 samples are 10 ms, 4800 are 100 ms and 24000 are half a second, the counts used
// throughout the tests below.
constexpr double kRate = 48000;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// the lock must live until the test ends. Both skips come first, so a test that cannot run never
// waits for the lock.
#define SKIP_WITHOUT_RIG()                                                              \
  if (!std::getenv("PULSE_SERVER")) {                                                   \
    GTEST_SKIP() << "no private sound server (scripts/test.sh starts one, or eval \"$(" \
                    "scripts/pulse-rig.sh start)\")";                                   \
  }                                                                                     \
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";       \
  fixtures::RigLock rigLock

using fixtures::loadModule;
using fixtures::loadSink;

std::string output(const std::string& command) {
  return fixtures::commandOutput(command);
}

// Counts newlines, so empty output gives 0 and a last line without a newline is not counted.
int lineCount(const std::string& command) {
  std::string text = output(command);
  return int(std::count(text.begin(), text.end(), '\n'));
}

// A failed assertion returns from this helper only. The test is marked as failed but carries on
// with its next statement.
void pactl(const std::string& arguments) {
  ASSERT_EQ(std::system(("pactl " + arguments).c_str()), 0) << arguments;
}

// Everything a source delivered, with the host time of each buffer's first sample.
class Recording {
 public:
  // The callback holds a pointer to this recording, so the recording must outlive the source that
  // uses it. The tests declare recordings before sources, which destroys them in the right order.
  AudioSource::OnSamples sink() {
    return [this](std::span<const float> samples, uint64_t hostTime) {
      std::lock_guard lock(mutex_);
      // Noted before the samples are appended, so that the mark's start is the index of this
      // buffer's first sample.
      marks_.push_back({samples_.size(), hostTime});
      samples_.insert(samples_.end(), samples.begin(), samples.end());
      changed_.notify_all();
    };
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

  // `count` is a total since the recording began, not a number of new samples; callers that want
  // more add it to size(). Returns false if the total is not reached in time.
  bool waitFor(size_t count, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
  }

  // Returns a copy, so that a long analysis does not hold the lock and block the callback.
  std::vector<float> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

  // Host time of sample `index`: the median of what the timed buffers within a quarter of a
  // second say, so that one buffer's jitter does not decide.
  std::optional<double> hostTimeAt(size_t index) const {
    std::lock_guard lock(mutex_);
    std::vector<double> estimates;
    for (const Mark& mark : marks_) {
      // A host time of 0 counts as no time. The indexes are made signed before subtracting, since
      // an unsigned difference would wrap when the buffer starts after `index`.
      if (mark.hostTime == 0 || std::llabs(int64_t(mark.start) - int64_t(index)) > 12000) continue;
      // Carries the buffer's time over to `index` by counting samples: for index 1000 and a buffer
      // starting at 520, 480 samples add 10,000,000 ns.
      estimates.push_back(double(mark.hostTime) +
                          (double(index) - double(mark.start)) / kRate * 1e9);
    }
    if (estimates.empty()) return std::nullopt;
    // Only the middle element needs to be in its sorted place. With an even number of estimates
    // this picks the upper of the two middle ones.
    std::nth_element(estimates.begin(), estimates.begin() + estimates.size() / 2, estimates.end());
    return estimates[estimates.size() / 2];
  }

  // The furthest (signed) any timed buffer lies from where counting samples from the first
  // timed buffer puts it.
  double largestDriftSeconds() const {
    std::lock_guard lock(mutex_);
    const Mark* first = nullptr;
    double largest = 0;
    for (const Mark& mark : marks_) {
      if (mark.hostTime == 0) continue;
      // Untimed buffers may come first, so the reference need not start at sample 0, and counting
      // runs from its own start.
      if (!first) first = &mark;
      const double counted =
          double(first->hostTime) + double(mark.start - first->start) / kRate * 1e9;
      // Measured against one fixed reference, so small errors that add up show here. If the first
      // timed buffer is sample 0 at 1 s and sample 48000 is stamped 2.003 s, the drift is +3 ms.
      const double drift = (double(mark.hostTime) - counted) / 1e9;
      if (std::fabs(drift) > std::fabs(largest)) largest = drift;
    }
    return largest;
  }

  // How many samples each buffer held, in order.
  std::vector<size_t> bufferSizes() const {
    std::lock_guard lock(mutex_);
    std::vector<size_t> sizes;
    // A buffer ends where the next one starts, and the last ends with the samples: starts 0, 480
    // and 960 with 1200 samples in all give 480, 480 and 240.
    for (size_t i = 0; i < marks_.size(); ++i) {
      sizes.push_back((i + 1 < marks_.size() ? marks_[i + 1].start : samples_.size()) -
                      marks_[i].start);
    }
    return sizes;
  }

  // The largest jump (signed), either way, between where one timed buffer ends and the next begins.
  double largestJumpSeconds() const {
    std::lock_guard lock(mutex_);
    double largest = 0;
    for (size_t i = 1; i < marks_.size(); ++i) {
      // A pair counts only when both buffers have a time, so the change from untimed to timed
      // buffers is not taken for a jump.
      if (marks_[i - 1].hostTime == 0 || marks_[i].hostTime == 0) continue;
      double end = double(marks_[i - 1].hostTime) +
                   double(marks_[i].start - marks_[i - 1].start) / kRate * 1e9;
      // Positive for a hole, negative for an overlap. A 480-sample buffer stamped 1.000 s ends at
      // 1.010 s; if the next is stamped 1.012 s, the jump is +2 ms.
      const double jump = (double(marks_[i].hostTime) - end) / 1e9;
      if (std::fabs(jump) > std::fabs(largest)) largest = jump;
    }
    return largest;
  }

 private:
  // `start` is an index into samples_, which only grows, so marks stay valid as buffers are added.
  struct Mark {
    size_t start;
    uint64_t hostTime;
  };
  // Guards the samples and marks together, as the callback may run on another thread than the
  // test. Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> samples_;
  std::vector<Mark> marks_;
};

// A default Match means the sound was not found: its correlation of 0 fails the checks for
// presence and passes those for absence.
struct Match {
  int64_t lag = 0;  // index in the recording of the played sound's first sample
  double correlation = 0;
};

// Index of the first sample above a hundredth of full scale, or size() when there is none. Tests
// compare the result with size() to ask whether anything was heard at all.
size_t firstAudible(const std::vector<float>& samples) {
  auto found = std::find_if(samples.begin(), samples.end(),
                            [](float sample) { return std::fabs(sample) > 0.01f; });
  return size_t(found - samples.begin());
}

// Correlation of a stretch of the played sound with the recording shifted by `lag`, divided by the
// energy of both so that volume does not matter. With lag 5, played[0] is compared with
// recorded[5]. If either side is silent the result is 0, which avoids dividing by zero.
double correlationAt(const std::vector<float>& played, const std::vector<float>& recorded,
                     int64_t lag, size_t from, size_t count) {
  double both = 0, playedEnergy = 0, recordedEnergy = 0;
  for (size_t i = from; i < std::min(from + count, played.size()); ++i) {
    int64_t j = int64_t(i) + lag;
    // Positions outside the recording count as silence. The played energy there still counts, so a
    // recording that misses part of the sound scores lower.
    float heard = j >= 0 && j < int64_t(recorded.size()) ? recorded[size_t(j)] : 0.0f;
    both += double(played[i]) * heard;
    playedEnergy += double(played[i]) * played[i];
    recordedEnergy += double(heard) * heard;
  }
  return playedEnergy > 0 && recordedEnergy > 0 ? both / std::sqrt(playedEnergy * recordedEnergy)
                                                : 0.0;
}

// Finds the played sound in the recording: a coarse lag from the first audible samples, refined
// over half a second, then the correlation over the whole sound.
Match locate(const std::vector<float>& played, const std::vector<float>& recorded) {
  size_t playedOnset = firstAudible(played), heardOnset = firstAudible(recorded);
  // Without an audible sample on both sides there is no onset to line up, and the result is no
  // match.
  if (playedOnset >= played.size() || heardOnset >= recorded.size()) return {};
  int64_t coarse = int64_t(heardOnset) - int64_t(playedOnset);
  Match best;
  // Tries 20 ms either way, 1921 lags in all, because the two signals need not cross the audible
  // threshold at the same point of the sound.
  for (int64_t lag = coarse - 960; lag <= coarse + 960; ++lag) {
    double score = correlationAt(played, recorded, lag, playedOnset, 24000);
    // Only a positive score can replace the initial 0, so an inverted copy is not taken as a
    // match.
    if (score > best.correlation) best = {lag, score};
  }
  // The lag was chosen on half a second only. Scoring the whole sound at that lag makes later gaps
  // or slips in time lower the result.
  best.correlation = correlationAt(played, recorded, best.lag, 0, played.size());
  return best;
}

// Plays a file into a sink and returns once the server has played it; `options` go to paplay.
std::future<int> play(const std::string& path, const std::string& sink,
                      const std::string& options = "") {
  // Runs on a thread of its own, so two sounds can play at once; get() waits and gives the
  // command's status, 0 on success. A future from std::async blocks in its destructor, so even a
  // dropped result waits for playback to end.
  return std::async(std::launch::async, [command = "paplay " + options + " -d " + sink + " " +
                                                   path] { return std::system(command.c_str()); });
}

std::vector<float> speech(const fixtures::Speech& speech) {
  return fixtures::speechSamples(speech);
}

// Plays one sound into the microphone's feed and another into the speakers, and waits until
// half a second more has been heard on each, so that the ends are in.
void playIntoBoth(const fixtures::Speech& toMicrophone, const fixtures::Speech& toSpeakers,
                  Recording& byMicrophone, Recording& fromSpeakers,
                  const std::string& options = "") {
  // Both players start before either is waited for, so the sounds overlap and one leaking into the
  // other recording would be noticed.
  auto intoMicrophone = play(fixtures::speechFile(toMicrophone), "micfeed", options);
  auto intoSpeakers = play(fixtures::speechFile(toSpeakers), "speakers", options);
  ASSERT_EQ(intoMicrophone.get(), 0);
  ASSERT_EQ(intoSpeakers.get(), 0);
  // size() is read after playback has ended, so the extra half second is counted from there.
  // Assertions here leave only this helper, so callers check HasFatalFailure() afterwards.
  ASSERT_TRUE(byMicrophone.waitFor(byMicrophone.size() + 24000));
  ASSERT_TRUE(fromSpeakers.waitFor(fromSpeakers.size() + 24000));
}

// Collects the log lines of both kinds of source, so that tests can wait for an event or count how
// often it was reported. The log hooks are static and shared by all sources, so they are set for
// each test and put back to doing nothing after it.
class PulseRigCapture : public ::testing::Test {
 protected:
  PulseRigCapture() {
    MicrophoneSource::log.set([this](const std::string& line) { remember(line); });
    SystemAudioTap::log.set([this](const std::string& line) { remember(line); });
  }
  // Runs after the test body's own sources are destroyed. The hooks hold a pointer to this
  // fixture, so they must be replaced before it goes away.
  ~PulseRigCapture() override {
    MicrophoneSource::log.set([](const std::string&) {});
    SystemAudioTap::log.set([](const std::string&) {});
  }

  void remember(const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
    linesChanged.notify_all();
  }

  // Looks at the lines since the test began, not just new ones, so a line that came early is not
  // missed. For the same reason, waiting twice for one prefix does not wait for a second line.
  bool waitForLine(const std::string& prefix, std::chrono::seconds timeout) {
    std::unique_lock lock(linesMutex);
    return linesChanged.wait_for(lock, timeout, [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    });
  }

  // The lines that say a device change: "… is gone; …" and "… recording …".
  std::vector<std::string> changeLines() {
    std::lock_guard lock(linesMutex);
    std::vector<std::string> changes;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(changes),
                 [](const std::string& line) {
                   // The colon keeps "mic: the recording stopped" out, while "tap: recording
                   // headset in place of speakers" is let in. A line that matches both patterns is
                   // still copied once.
                   return line.find(": recording ") != std::string::npos ||
                          line.find(" is gone; ") != std::string::npos;
                 });
    return changes;
  }

  // Guards `lines`. It is not recursive, so changeLines() and waitForLine() must not be called
  // while a test holds it.
  std::mutex linesMutex;
  std::condition_variable linesChanged;
  std::vector<std::string> lines;
};

TEST_F(PulseRigCapture, InputsShowTheTestMicrophoneNotTheMonitors) {
  SKIP_WITHOUT_RIG();
  std::vector<AudioInput> inputs = AudioInputs::all();
  for (const AudioInput& input : inputs) {
    EXPECT_EQ(input.uid.find(".monitor"), std::string::npos) << input.uid;
  }
  auto testmic = std::find_if(inputs.begin(), inputs.end(),
                              [](const AudioInput& input) { return input.uid == "testmic"; });
  ASSERT_NE(testmic, inputs.end());
  EXPECT_TRUE(testmic->isSystemDefault);
  EXPECT_FALSE(testmic->silenced());
  EXPECT_FALSE(testmic->name.empty());
  EXPECT_EQ(AudioInputs::preferred(std::nullopt)->uid, "testmic");
  EXPECT_EQ(AudioInputs::preferred(std::string("testmic"))->id, testmic->id);
  EXPECT_EQ(AudioInputs::name(testmic->id), testmic->name);

  // Undoes the mute and volume changes even when an assertion ends the test early, since the same
  // server is used by other tests. Being declared after the rig lock, it is destroyed while the
  // lock is still held.
  struct Restore {
    ~Restore() {
      std::system("pactl set-source-mute testmic 0");
      std::system("pactl set-source-volume testmic 100%");
    }
  } restore;
  pactl("set-source-mute testmic 1");
  EXPECT_TRUE(AudioInputs::preferred(std::nullopt)->silenced());
  // A muted microphone must report volume 0 although only its mute switch was set.
  EXPECT_EQ(AudioInputs::volume(testmic->id), 0.0f);
  pactl("set-source-mute testmic 0");
  // Unmuted first, so that volume 0 alone has to make the microphone count as silenced.
  pactl("set-source-volume testmic 0");
  EXPECT_TRUE(AudioInputs::preferred(std::nullopt)->silenced());
  pactl("set-source-volume testmic 50%");
  EXPECT_NEAR(*AudioInputs::volume(testmic->id), 0.5f, 0.01f);
  EXPECT_FALSE(AudioInputs::preferred(std::nullopt)->silenced());
}

TEST_F(PulseRigCapture, SpeechReachesTheMicrophoneAndTheComputersSoundAndStopReleasesAll) {
  SKIP_WITHOUT_RIG();
  fixtures::Speech toMicrophone = fixtures::flite("the meeting starts at noon on friday");
  fixtures::Speech toSpeakers = fixtures::flite("please send the notes before lunch", "awb");
  // Counted before anything starts, so the checks compare changes and do not depend on what else
  // is connected.
  const int baseOutputs = lineCount("pactl list short source-outputs");
  const int baseClients = lineCount("pactl list short clients");

  Recording heardByMicrophone, heardFromSpeakers;
  {
    MicrophoneSource microphone(std::nullopt);
    SystemAudioTap tap;
    microphone.start(heardByMicrophone.sink());
    tap.start(heardFromSpeakers.sink());
    // Read straight after the two calls, so both streams must exist by the time start() returns.
    EXPECT_EQ(lineCount("pactl list short source-outputs"), baseOutputs + 2);

    playIntoBoth(toMicrophone, toSpeakers, heardByMicrophone, heardFromSpeakers);
    // Leaves the test if playback failed in the helper, before its recordings are judged.
    ASSERT_FALSE(HasFatalFailure());
    microphone.stop();
    tap.stop();
    // Checked while both objects are still alive, so stop() itself has to release the streams and
    // connections, not the destructors.
    EXPECT_EQ(lineCount("pactl list short source-outputs"), baseOutputs);
    EXPECT_EQ(lineCount("pactl list short clients"), baseClients);
  }

  // Buffer times keep to the samples' count, however the server's latency wanders while a
  // stream settles: the echo canceller pads or cuts its time line where they part by 10 ms.
  EXPECT_LT(std::fabs(heardByMicrophone.largestDriftSeconds()), 0.004)
      << heardByMicrophone.largestDriftSeconds();
  EXPECT_LT(std::fabs(heardFromSpeakers.largestDriftSeconds()), 0.004)
      << heardFromSpeakers.largestDriftSeconds();

  Match microphone = locate(speech(toMicrophone), heardByMicrophone.samples());
  Match speakers = locate(speech(toSpeakers), heardFromSpeakers.samples());
  EXPECT_GT(microphone.correlation, 0.9);
  EXPECT_GT(speakers.correlation, 0.9);
  // Each heard only its own sound.
  EXPECT_LT(locate(speech(toSpeakers), heardByMicrophone.samples()).correlation, 0.5);
  EXPECT_LT(locate(speech(toMicrophone), heardFromSpeakers.samples()).correlation, 0.5);
  // The sources have stopped, but `lines` is read directly here and so needs its lock. The
  // searches compare whole lines, so any change in the log's wording fails them.
  std::lock_guard lock(linesMutex);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "mic format: 48000.0 Hz, 1 ch, float32, interleaved true"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tap: 48000 Hz × 1 ch interleaved; the capture device's input streams: "
                      "48000 Hz × 1 ch interleaved"),
            lines.end());
}

TEST_F(PulseRigCapture, TwoStreamsOfOneSoundAgreeOnHostTime) {
  SKIP_WITHOUT_RIG();
  // The microphone source records the speakers' monitor itself, so both hear one sound.
  int32_t status = 0;
  auto connection = PulseConnection::open("rig test", &status);
  ASSERT_TRUE(connection) << status;
  auto monitor = connection->source(std::string("speakers.monitor"));
  ASSERT_TRUE(monitor);
  // Only the monitor's index is needed from here on, so the connection used to look it up is
  // closed before capture begins.
  connection.reset();

  fixtures::Speech sound = fixtures::flite("one sound heard twice");
  Recording byMicrophone, byTap;
  MicrophoneSource microphone(monitor->index);
  SystemAudioTap tap;
  microphone.start(byMicrophone.sink());
  tap.start(byTap.sink());
  // Timing settles once the streams run; play after their first half second.
  ASSERT_TRUE(byMicrophone.waitFor(24000));
  ASSERT_TRUE(byTap.waitFor(24000));
  ASSERT_EQ(play(fixtures::speechFile(sound), "speakers").get(), 0);
  ASSERT_TRUE(byMicrophone.waitFor(byMicrophone.size() + 24000));
  ASSERT_TRUE(byTap.waitFor(byTap.size() + 24000));
  microphone.stop();
  tap.stop();

  Match heardByMicrophone = locate(speech(sound), byMicrophone.samples());
  Match heardByTap = locate(speech(sound), byTap.samples());
  // The monitor is stereo here: the microphone source converts it to mono itself.
  EXPECT_GT(heardByMicrophone.correlation, 0.9);
  EXPECT_GT(heardByTap.correlation, 0.9);
  // Each lag is the recording's index of the played sound's first sample, so both times refer to
  // the same instant of the sound. The half second recorded before playing keeps the lags
  // positive, as the cast to size_t requires.
  auto microphoneTime = byMicrophone.hostTimeAt(size_t(heardByMicrophone.lag));
  auto tapTime = byTap.hostTimeAt(size_t(heardByTap.lag));
  // A time is missing when no timed buffer lies within a quarter of a second of the sample.
  ASSERT_TRUE(microphoneTime && tapTime);
  // The times are in nanoseconds, so the limit is 10 ms.
  EXPECT_LT(std::fabs(*microphoneTime - *tapTime), 10e6)
      << "microphone " << *microphoneTime << " ns, tap " << *tapTime << " ns";
}

TEST_F(PulseRigCapture, APlayerWithLowLatencyDoesNotShrinkTheBuffersHandedOn) {
  SKIP_WITHOUT_RIG();
  fixtures::Speech toMicrophone = fixtures::flite("we can hear you now");
  fixtures::Speech toSpeakers = fixtures::flite("the call is starting", "awb");
  Recording heardByMicrophone, heardFromSpeakers;
  MicrophoneSource microphone(std::nullopt);
  SystemAudioTap tap;
  microphone.start(heardByMicrophone.sink());
  tap.start(heardFromSpeakers.sink());
  // A 5 ms player makes the server post pieces of a millisecond or less.
  playIntoBoth(toMicrophone, toSpeakers, heardByMicrophone, heardFromSpeakers, "--latency-msec=5");
  ASSERT_FALSE(HasFatalFailure());
  microphone.stop();
  tap.stop();

  for (const Recording* recording : {&heardByMicrophone, &heardFromSpeakers}) {
    std::vector<size_t> sizes = recording->bufferSizes();
    // 10 ms each; short ones only where the stream's time first became known and at the stop.
    EXPECT_LE(std::count_if(sizes.begin(), sizes.end(), [](size_t size) { return size != 480; }), 2)
        << ::testing::PrintToString(sizes);
    // One millisecond is 48 samples, so a lost or repeated 480-sample buffer would exceed the
    // limit by far.
    EXPECT_LT(std::fabs(recording->largestJumpSeconds()), 0.001) << recording->largestJumpSeconds();
  }
  // A 5 ms player underruns on a busy machine, so what it played is not matched here.
  EXPECT_LT(firstAudible(heardByMicrophone.samples()), heardByMicrophone.size());
  EXPECT_LT(firstAudible(heardFromSpeakers.samples()), heardFromSpeakers.size());
}

TEST_F(PulseRigCapture, AServerThatDiesWhileCapturingIsLoggedNeverThrown) {
  SKIP_WITHOUT_RIG();
  fixtures::PrivateRig rig;
  ASSERT_TRUE(rig.ok());
  Recording microphoneHeard, tapHeard;
  MicrophoneSource microphone(std::nullopt);
  SystemAudioTap tap;
  microphone.start(microphoneHeard.sink());
  tap.start(tapHeard.sink());
  // 100 ms from each source proves that both are running before the server is killed.
  ASSERT_TRUE(microphoneHeard.waitFor(4800));
  ASSERT_TRUE(tapHeard.waitFor(4800));

  rig.kill();
  // The loss is noticed in the background, so the test waits for the log line instead of expecting
  // an error from a call.
  EXPECT_TRUE(waitForLine("mic: the recording stopped (", 10s));
  EXPECT_TRUE(waitForLine("tap: the recording stopped (", 10s));
  // Stopping must still work when the server behind the stream no longer exists.
  EXPECT_NO_THROW(microphone.stop());
  EXPECT_NO_THROW(tap.stop());
}

TEST_F(PulseRigCapture, AnUnknownMicrophoneCannotBeOpened) {
  SKIP_WITHOUT_RIG();
  // An index that no source on the test server is expected to have. The failure must come out of
  // start() itself; building the object does not throw.
  MicrophoneSource microphone(999999);
  try {
    microphone.start([](std::span<const float>, uint64_t) {});
    FAIL() << "started";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.description(), "That microphone could not be opened (-5).");
  }
}

// A server of its own, so that killing it leaves the other rig tests alone.
TEST_F(PulseRigCapture, BothSourcesCarryOnInSilenceWhileTheServerIsAwayAndRecordWhenItIsBack) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server for the tests";
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  fixtures::PrivateRig rig;
  ASSERT_TRUE(rig.ok());
  Recording mine, theirs;
  MicrophoneSource mic(std::nullopt);
  SystemAudioTap tap;
  mic.start(mine.sink());
  tap.start(theirs.sink());
  ASSERT_TRUE(mine.waitFor(4800) && theirs.waitFor(4800));

  ASSERT_TRUE(rig.kill());
  ASSERT_TRUE(waitForLine("mic: the recording stopped (", 10s));
  ASSERT_TRUE(waitForLine("tap: the recording stopped (", 10s));
  // Silence keeps both channels going meanwhile.
  ASSERT_TRUE(mine.waitFor(mine.size() + 24000) && theirs.waitFor(theirs.size() + 24000));
  ASSERT_TRUE(rig.restart());
  ASSERT_TRUE(waitForLine("mic: the recording is back after ", 10s));
  ASSERT_TRUE(waitForLine("tap: the recording is back after ", 10s));
  // Taken once both sources report being back, so that what follows these positions was recorded
  // from the restarted server.
  const size_t mineBack = mine.size(), theirsBack = theirs.size();

  const std::string path = fixtures::speechFile(fixtures::flite("back again", "kal16"));
  auto intoMic = play(path, "micfeed");
  auto intoSpeakers = play(path, "speakers");
  ASSERT_EQ(intoMic.get(), 0);
  ASSERT_EQ(intoSpeakers.get(), 0);
  // Counted from the return, not from the end of playback: one second in all on each recording.
  ASSERT_TRUE(mine.waitFor(mineBack + 48000) && theirs.waitFor(theirsBack + 48000));
  mic.stop();
  tap.stop();

  for (auto [recording, back] : {std::pair(&mine, mineBack), std::pair(&theirs, theirsBack)}) {
    std::vector<float> samples = recording->samples();
    // Drops what came before the return, so that only sound from the new connection can pass the
    // check below.
    samples.erase(samples.begin(), samples.begin() + ptrdiff_t(back));
    EXPECT_LT(firstAudible(samples), samples.size());
    // The silence spans the time away, so the time line has no hole at either end of it.
    EXPECT_LT(std::fabs(recording->largestJumpSeconds()), 0.1) << recording->largestJumpSeconds();
  }
  std::lock_guard lock(linesMutex);
  // One line for each source: a single outage must not be reported again by every attempt to
  // reconnect.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find(" stopped (") != std::string::npos;
                          }),
            2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find(" is back after ") != std::string::npos;
                          }),
            2);
}

// ---- Devices that come and go, each on a server of its own

const std::string kTestmicModule = fixtures::microphoneModule("testmic", "micfeed");

std::vector<float> samplesFrom(const Recording& recording, size_t from) {
  std::vector<float> samples = recording.samples();
  // Clamped to the size, so a start past the end gives an empty result instead of an invalid
  // range.
  samples.erase(samples.begin(), samples.begin() + ptrdiff_t(std::min(from, samples.size())));
  return samples;
}

// Plays a file into a sink and answers what the recording got from then on, up to half a
// second past the sound's end.
std::vector<float> playAndHear(const std::string& path, const std::string& sink, Recording& heard) {
  // Noted before playback starts, so the beginning of the sound is included.
  const size_t from = heard.size();
  // An empty result makes locate() report no match, so a failed player also fails the caller's
  // correlation check.
  if (play(path, sink).get() != 0) return {};
  // The result is not checked: after a timeout the caller gets what was recorded and judges that.
  heard.waitFor(heard.size() + 24000);
  return samplesFrom(heard, from);
}

// Like the macro above, it must expand in the test body, so that the skips leave the test and the
// rig lives until its end. No file lock is taken, since the test has a server to itself. The rig
// comes before the sources and is therefore destroyed after them.
#define SKIP_WITHOUT_PRIVATE_RIG()                                                   \
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server for the tests"; \
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";    \
  fixtures::PrivateRig rig;                                                          \
  ASSERT_TRUE(rig.ok())

TEST_F(PulseRigCapture, TheComputersSoundFollowsTheDefaultOutputAndNeverRecordsTheMicrophone) {
  SKIP_WITHOUT_PRIVATE_RIG();
  const std::vector<std::string> headset = loadSink("headset", 2);
  const std::string theirs = fixtures::speechFile(fixtures::flite("the budget is due on monday"));
  const std::string mine =
      fixtures::speechFile(fixtures::flite("i will call you back later", "awb"));
  Recording heard;
  SystemAudioTap tap;
  tap.start(heard.sink());
  ASSERT_TRUE(heard.waitFor(4800));

  pactl("set-default-sink headset");
  // Playing before this line appears could send the start of the sentence to an output that is not
  // recorded yet.
  ASSERT_TRUE(waitForLine("tap: recording headset in place of speakers", 5s));
  EXPECT_GT(locate(speech(fixtures::flite("the budget is due on monday")),
                   playAndHear(theirs, "headset", heard))
                .correlation,
            0.9);

  // Unplugged: the server's new default takes over, never the microphone.
  for (auto module = headset.rbegin(); module != headset.rend(); ++module) {
    pactl("unload-module " + *module);
  }
  ASSERT_TRUE(waitForLine("tap: headset is gone; recording speakers", 5s))
      << ::testing::PrintToString(changeLines());
  // Taken after the change back, so the first playback of the same sentence cannot satisfy the
  // check below.
  const size_t from = heard.size();
  // Both sentences play at once, so a tap that had moved to the microphone would record the wrong
  // one.
  auto intoMicrophone = play(mine, "micfeed");
  auto intoSpeakers = play(theirs, "speakers");
  ASSERT_EQ(intoMicrophone.get(), 0);
  ASSERT_EQ(intoSpeakers.get(), 0);
  ASSERT_TRUE(heard.waitFor(heard.size() + 24000));
  tap.stop();
  std::vector<float> after = samplesFrom(heard, from);
  EXPECT_GT(locate(speech(fixtures::flite("the budget is due on monday")), after).correlation, 0.9);
  EXPECT_LT(locate(speech(fixtures::flite("i will call you back later", "awb")), after).correlation,
            0.5);
  EXPECT_LT(std::fabs(heard.largestJumpSeconds()), 0.1) << heard.largestJumpSeconds();
  // One line per change.
  EXPECT_EQ(changeLines().size(), 2u) << ::testing::PrintToString(changeLines());
}

TEST_F(PulseRigCapture, TheMicrophoneNeverRecordsAMonitorAndComesBackWithItsDevice) {
  SKIP_WITHOUT_PRIVATE_RIG();
  // Finds the number of the module that provides the microphone; unloading it takes the device
  // away like pulling a plug.
  const std::string module =
      output("pactl list short modules | grep source_name=testmic | cut -f1");
  ASSERT_FALSE(module.empty());
  const std::string sentence = "the slides are on the shared drive";
  const std::string path = fixtures::speechFile(fixtures::flite(sentence));
  Recording heard;
  MicrophoneSource microphone(AudioInputs::preferred(std::string("testmic"))->id);
  microphone.start(heard.sink());
  ASSERT_TRUE(heard.waitFor(4800));

  pactl("unload-module " + module.substr(0, module.find('\n')));
  // Any line with this prefix will do here, and the format line does not have it, as it starts
  // with "mic format". The exact wording is checked at the end of the test.
  ASSERT_TRUE(waitForLine("mic: ", 5s));
  // Speech goes to the speakers while no microphone exists, so a source that fell back to their
  // monitor would record it.
  std::vector<float> meanwhile = playAndHear(path, "speakers", heard);
  ASSERT_FALSE(meanwhile.empty());
  // Each sample must be exactly zero: silence filled in by the source, not a quiet recording of
  // something else.
  EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), 0.0f), ptrdiff_t(meanwhile.size()));

  loadModule(kTestmicModule);
  // This longer prefix does not match the line about the lost device, in which the device's name
  // comes before the word recording.
  ASSERT_TRUE(waitForLine("mic: recording ", 5s));
  std::vector<float> back = playAndHear(path, "micfeed", heard);
  microphone.stop();
  EXPECT_GT(locate(speech(fixtures::flite(sentence)), back).correlation, 0.9);
  EXPECT_LT(std::fabs(heard.largestJumpSeconds()), 0.1) << heard.largestJumpSeconds();
  const std::vector<std::string> changes = changeLines();
  ASSERT_EQ(changes.size(), 2u) << ::testing::PrintToString(changes);
  EXPECT_NE(changes[0].find(" (testmic) is gone; no microphone is left"), std::string::npos)
      << changes[0];
  EXPECT_EQ(changes[1].rfind("mic: recording ", 0), 0u) << changes[1];
  EXPECT_NE(changes[1].find("(testmic)"), std::string::npos) << changes[1];
}

TEST_F(PulseRigCapture, AChosenMicrophoneThatGoesIsReplacedByTheDefaultAndReturnedTo) {
  SKIP_WITHOUT_PRIVATE_RIG();
  // The second microphone has a feed of its own, so sound played into it can be heard only by
  // recording that device.
  const std::vector<std::string> feed = loadSink("headfeed", 1);
  const std::string headsetModule = fixtures::microphoneModule("headsetmic", "headfeed");
  std::string headset = loadModule(headsetModule);
  const std::string sentence = "my headset works again";
  const std::string path = fixtures::speechFile(fixtures::flite(sentence));
  Recording heard;
  MicrophoneSource microphone(AudioInputs::preferred(std::string("headsetmic"))->id);
  microphone.start(heard.sink());
  ASSERT_TRUE(heard.waitFor(4800));

  // The default microphone stays, so this time the source has another device to fall back on.
  pactl("unload-module " + headset);
  ASSERT_TRUE(waitForLine("mic: ", 5s));
  // The same module arguments bring the microphone back under the same name, fed by the same sink.
  headset = loadModule(headsetModule);
  ASSERT_TRUE(waitForLine("mic: recording ", 5s));
  // Only a source that has left the default and returned to the headset can hear this.
  std::vector<float> back = playAndHear(path, "headfeed", heard);
  microphone.stop();
  EXPECT_GT(locate(speech(fixtures::flite(sentence)), back).correlation, 0.9);
  EXPECT_LT(std::fabs(heard.largestJumpSeconds()), 0.1) << heard.largestJumpSeconds();
  const std::vector<std::string> changes = changeLines();
  ASSERT_EQ(changes.size(), 2u) << ::testing::PrintToString(changes);
  EXPECT_NE(changes[0].find(" (headsetmic) is gone; recording "), std::string::npos) << changes[0];
  EXPECT_NE(changes[0].find("(testmic)"), std::string::npos) << changes[0];
  EXPECT_EQ(changes[1].rfind("mic: recording ", 0), 0u) << changes[1];
  // The device recorded now must be named before the one it replaces. If the first text is
  // missing, find() gives npos, the largest value, and the comparison fails.
  EXPECT_LT(changes[1].find("(headsetmic) in place of "), changes[1].find("(testmic)"))
      << changes[1];
}

}  // namespace
}  // namespace brimlow
