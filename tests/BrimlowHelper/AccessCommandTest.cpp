/*
 * Checks what the access command prints, whom it asks and what code it returns, first against
 * fakes in the same process and then by running the built helper. A rig lends the command its
 * fakes, runs it to the end on a queue and keeps counts of the requests and probes made. The fakes
 * take on their new state before they answer, so a report written after the answer shows it. The
 * process tests steer the child through PULSE_SERVER, which it inherits when it starts, so the
 * variable has to be set before the child is.
 */
#include "BrimlowHelper/AccessCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Platform/Runtime/SerialQueue.h"
#include "tests/BrimlowHelper/ChildProcess.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// A status that changes to the user's answer once asked; the answer comes from another
// thread, as a prompt's would.
class FakeMicrophone : public MicrophoneAccess {
 public:
  int current = notDetermined;
  int answered = authorized;
  int requests = 0;

  int status() override { return current; }
  void requestAccess(std::function<void(bool)> completion) override {
    ++requests;
    // The new state is set before the answering thread exists, so whoever reads the status after
    // the completion sees the answer, and the two threads share no field.
    current = answered;
    // The detached thread owns copies of the completion and the answer. It touches nothing of the
    // fake, which may be gone by the time the thread ends.
    std::thread([completion, granted = answered == authorized] { completion(granted); }).detach();
  }
};

class FakeSystemAudio : public SystemAudioAccess {
 public:
  int current = 2;  // undetermined
  // With this default a request succeeds; the state then reads as granted, which the report cases
  // below pair with 0.
  int answered = granted;
  int requests = 0;

  int preflight() override { return current; }
  void request(std::function<void(bool)> completion) override {
    ++requests;
    current = answered;
    std::thread([completion, yes = answered == granted] { completion(yes); }).detach();
  }
};

struct Rig {
  FakeMicrophone microphone;
  FakeSystemAudio systemAudio;
  // False makes the getter return null, which stands for having no hold on the system-audio
  // permission.
  bool hold = true;
  int probes = 0;

  // Hands out pointers into this rig, so the rig has to outlive the command. It does, because
  // run() blocks until the outcome is there.
  AccessCommand::Access access() {
    return {&microphone, [this]() -> SystemAudioAccess* { return hold ? &systemAudio : nullptr; },
            [this] { ++probes; }};
  }
  AccessCommand::Outcome run(std::vector<std::string> arguments) {
    rt::SerialQueue queue("access");
    return rt::blockingWait(queue, AccessCommand::run(std::move(arguments), access()));
  }
};

TEST(AccessCommand, ReportNamesEveryStateWithKeysSorted) {
  struct Case {
    int microphone;
    int systemAudio;  // -1: no hold on the system-audio permission
    std::string report;
  };
  // Several states share a word: restricted and denied both read as denied. A system-audio state
  // of 5 reads as undetermined, just as 2 does elsewhere, while an unlisted microphone state such
  // as 9 reads as unknown.
  const std::vector<Case> cases = {
      {MicrophoneAccess::authorized, 0, R"({"microphone":"granted","system_audio":"granted"})"},
      {MicrophoneAccess::restricted, 1, R"({"microphone":"denied","system_audio":"denied"})"},
      {MicrophoneAccess::denied, 5, R"({"microphone":"denied","system_audio":"undetermined"})"},
      {MicrophoneAccess::notDetermined, -1,
       R"({"microphone":"undetermined","system_audio":"unknown"})"},
      {9, 0, R"({"microphone":"unknown","system_audio":"granted"})"},
  };
  for (const Case& test : cases) {
    Rig rig;
    rig.microphone.current = test.microphone;
    rig.systemAudio.current = test.systemAudio;
    rig.hold = test.systemAudio >= 0;
    AccessCommand::Outcome done = rig.run({});
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(done.out, test.report + "\n");
    EXPECT_EQ(done.err, "");
    // One sum covers both kinds of request and the probe: a plain report must leave all three at
    // zero.
    EXPECT_EQ(rig.microphone.requests + rig.systemAudio.requests + rig.probes, 0);
  }
}

TEST(AccessCommand, ARequestIsAnsweredBeforeTheReport) {
  Rig microphone;
  microphone.microphone.answered = MicrophoneAccess::denied;
  // The second argument changes nothing: the microphone is asked once, and system audio keeps its
  // starting state.
  AccessCommand::Outcome done = microphone.run({"microphone", "ignored"});
  EXPECT_EQ(done.out, R"({"microphone":"denied","system_audio":"undetermined"})"
                      "\n");
  EXPECT_EQ(microphone.microphone.requests, 1);

  Rig granted;  // already allowed: nobody is asked
  granted.microphone.current = MicrophoneAccess::authorized;
  granted.run({"microphone"});
  EXPECT_EQ(granted.microphone.requests, 0);

  Rig systemAudio;
  done = systemAudio.run({"system-audio"});
  EXPECT_EQ(done.out, R"({"microphone":"undetermined","system_audio":"granted"})"
                      "\n");
  EXPECT_EQ(systemAudio.systemAudio.requests, 1);
  EXPECT_EQ(systemAudio.probes, 0);

  Rig noHold;  // the tap probe asks instead
  noHold.hold = false;
  done = noHold.run({"system-audio"});
  EXPECT_EQ(done.code, 0);
  // The probe gives no answer back, so the report still says unknown, and the run counts as a
  // success.
  EXPECT_EQ(done.out, R"({"microphone":"undetermined","system_audio":"unknown"})"
                      "\n");
  EXPECT_EQ(noHold.probes, 1);
}

TEST(AccessCommand, AnythingElseToAskForIsAnError) {
  Rig rig;
  AccessCommand::Outcome done = rig.run({"camera"});
  EXPECT_EQ(done.code, 2);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "access [microphone|system-audio], not camera\n");
  EXPECT_EQ(rig.microphone.requests + rig.systemAudio.requests + rig.probes, 0);
}

// Points the helpers this test starts at a sound server that is not there, and back.
class NoSoundServer {
 public:
  NoSoundServer() {
    // Copied into a string before setenv, which may invalidate the pointer getenv gave.
    if (const char* server = std::getenv("PULSE_SERVER")) previous_ = server;
    setenv("PULSE_SERVER", "unix:/nonexistent/brimlow-no-server", 1);
  }
  ~NoSoundServer() {
    // An empty optional means the variable was not set at all, so it is removed again instead of
    // being left as an empty string.
    if (previous_) {
      setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> previous_;
};

void expectHelperRuns(const std::string& systemAudio) {
  const std::string report = R"({"microphone":"granted","system_audio":")" + systemAudio + "\"}\n";
  // Each list is taken by value because the program path and command name are put in front of it;
  // the size shown on failure is therefore 2 or 3.
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{}, {"microphone"}, {"system-audio"}}) {
    arguments.insert(arguments.begin(), {BRIMLOW_HELPER_PATH, "access"});
    ChildProcess helper(arguments);
    helper.closeInput();
    EXPECT_EQ(helper.awaitExit(20s), 0);
    EXPECT_EQ(helper.outText(), report) << arguments.size();
    EXPECT_EQ(helper.errText(), "");
  }
  ChildProcess camera({BRIMLOW_HELPER_PATH, "access", "camera"});
  camera.closeInput();
  EXPECT_EQ(camera.awaitExit(20s), 2);
  EXPECT_EQ(camera.outText(), "");
  EXPECT_EQ(camera.errText(), "access [microphone|system-audio], not camera\n");
}

TEST(AccessCommandProcess, WithoutASoundServerSystemAudioIsUnknown) {
  // Has to live until the helpers have been started and checked; its destructor then puts the
  // variable back.
  NoSoundServer none;
  expectHelperRuns("unknown");
}

TEST(AccessCommandProcess, ThePrivateSoundServerGivesSystemAudio) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test.sh)";
  expectHelperRuns("granted");
}

}  // namespace
}  // namespace brimlow
