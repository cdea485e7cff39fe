// The speech-model command over the scripted engine: its JSON lines, the one final line and
// the reasons on standard error.
#include "BrimlowHelper/SpeechModelCommand.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Platform/Runtime/WorkerPool.h"
#include "tests/Support/ScriptedSpeechEngine.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using speech::AssetStatus;
using testing::ScriptedInstallation;
using testing::ScriptedSpeechEngine;
using Lines = std::vector<std::string>;

// Holds what the command printed. The command runs on the worker pool, so the callbacks append
// under the mutex.
struct Printed {
  std::mutex mutex;
  Lines out;
  Lines err;
};

// The environment keeps a pointer to the engine and references to printed, so both must outlive
// the run. The lines go through callbacks, which lets a test wrap one of them to act on what is
// printed.
SpeechModelCommand::Environment environment(ScriptedSpeechEngine& engine, Printed& printed,
                                            std::optional<std::string> machine = "intel") {
  SpeechModelCommand::Environment env;
  env.engine = &engine;
  env.out = [&printed](std::string line) {
    std::lock_guard lock(printed.mutex);
    printed.out.push_back(std::move(line));
  };
  env.err = [&printed](std::string line) {
    std::lock_guard lock(printed.mutex);
    printed.err.push_back(std::move(line));
  };
  // Captured by value, because the parameter is gone by the time the command asks for it.
  env.machine = [machine] { return machine; };
  env.every = 1ms;
  return env;
}

// Blocks until the command has finished, so the callers' engine and printed stay alive for the
// whole run.
void runCommand(SpeechModelCommand::Environment env) {
  rt::blockingWait(rt::WorkerPool::shared(), SpeechModelCommand::run(std::move(env)));
}

TEST(SpeechModelCommand, InstalledModelPrintsReadyAlone) {
  ScriptedSpeechEngine engine;
  Printed printed;
  runCommand(environment(engine, printed));
  EXPECT_EQ(printed.out, Lines{"{\"state\":\"ready\"}\n"});
  EXPECT_TRUE(printed.err.empty());
}

TEST(SpeechModelCommand, DownloadPrintsZeroFirstThenProgressThenOneFinalLine) {
  ScriptedSpeechEngine engine;
  engine.setStatuses({AssetStatus::supported});
  engine.setInstalledLocales({});
  auto installation = std::make_shared<ScriptedInstallation>();
  installation->setProgress(-5, 100);  // a negative count prints as 0
  // Keeps the installation unfinished until release(), so that progress lines appear before the
  // final one.
  installation->holdDownload();
  engine.setInstallation(installation);
  Printed printed;
  auto env = environment(engine, printed);
  // A copy of the plain printer, taken before env.out is replaced; calling env.out from its own
  // replacement would recurse without end.
  auto out = env.out;
  // Let the download end once a few reports are out.
  env.out = [out, installation, &printed](std::string line) {
    // Prints before locking: out takes the same mutex, which is not recursive, so calling it with
    // the lock held would deadlock.
    out(std::move(line));
    std::lock_guard lock(printed.mutex);
    // Four lines are the opening zero line and three progress reports. Comparing with == releases
    // the download once, however many lines follow, and the final line makes at least five.
    if (printed.out.size() == 4) installation->release();
  };
  runCommand(env);
  std::lock_guard lock(printed.mutex);
  ASSERT_GE(printed.out.size(), 5u);
  EXPECT_EQ(printed.out[0], "{\"completed\":0,\"state\":\"downloading\",\"total\":0}\n");
  // Checks the lines between the first and the last. The scripted count of -5 out of 100 shows as
  // 0, while the total is passed on unchanged.
  for (size_t i = 1; i + 1 < printed.out.size(); ++i) {
    EXPECT_EQ(printed.out[i], "{\"completed\":0,\"state\":\"downloading\",\"total\":100}\n");
  }
  EXPECT_EQ(printed.out.back(), "{\"state\":\"ready\"}\n");
  EXPECT_TRUE(printed.err.empty());
}

TEST(SpeechModelCommand, FailedDownloadGivesTheFixedReasonAndTheDescriptionOnStandardError) {
  ScriptedSpeechEngine engine;
  engine.setStatuses({AssetStatus::supported});
  engine.setInstalledLocales({});
  auto installation = std::make_shared<ScriptedInstallation>();
  installation->failWith("Install the pocketsphinx-en-us package.");
  engine.setInstallation(installation);
  Printed printed;
  runCommand(environment(engine, printed));
  // Only a lower bound, since progress lines may come between the first and the last.
  ASSERT_GE(printed.out.size(), 2u);
  EXPECT_EQ(printed.out.front(), "{\"completed\":0,\"state\":\"downloading\",\"total\":0}\n");
  EXPECT_EQ(printed.out.back(),
            "{\"reason\":\"The download didn't finish. Check the internet connection and try "
            "again.\",\"state\":\"failed\"}\n");
  // Standard output carries the fixed sentence for the user; the engine's own description goes to
  // standard error, followed by the error's type and text in brackets.
  EXPECT_EQ(printed.err, Lines{"speech-model: Install the pocketsphinx-en-us package. "
                               "(SpeechError(\"Install the pocketsphinx-en-us package.\"))\n"});
}

TEST(SpeechModelCommand, UnsupportedNamesTheMachine) {
  struct Case {
    bool available;
    std::optional<std::string> machine;
    std::string out;
    std::string err;
  };
  // An engine that is not available changes the reason on standard error but not the state.
  // Without a machine name the JSON leaves out its "machine" key, and standard error speaks of an
  // ARM computer.
  const Case cases[] = {
      {true, "intel", "{\"machine\":\"intel\",\"state\":\"unsupported\"}\n",
       "speech-model: unsupported: pocketsphinx offers no English model for this computer; "
       "this is an x86-64 computer\n"},
      {false, "virtual", "{\"machine\":\"virtual\",\"state\":\"unsupported\"}\n",
       "speech-model: unsupported: pocketsphinx is not available on this system; this "
       "is a virtual machine\n"},
      {true, std::nullopt, "{\"state\":\"unsupported\"}\n",
       "speech-model: unsupported: pocketsphinx offers no English model for this computer; "
       "this is an ARM computer\n"},
  };
  for (const Case& c : cases) {
    ScriptedSpeechEngine engine;
    engine.setAvailable(c.available);
    engine.setStatuses({AssetStatus::unsupported});
    Printed printed;
    runCommand(environment(engine, printed, c.machine));
    EXPECT_EQ(printed.out, Lines{c.out});
    EXPECT_EQ(printed.err, Lines{c.err});
  }
}

}  // namespace
}  // namespace brimlow
