/*
 * Checks how a request for voice labelling becomes either a labeller or a reason why there is
 * none. The tests hand a request to open(), which drives the setup's task to its end on the
 * fixture's run loop, then look at the outcome and the logged lines. The setup object belongs to
 * one test, so its cache of the loaded model and the log start empty each time. Tests that need a
 * model that loads are skipped where the tools to make one are absent.
 */
#include "BrimlowHelper/VoiceModelSetup.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "Platform/Runtime/RunLoop.h"
#include "Support/SpeakerModels.h"
#include "Support/SpeechFixtures.h"

namespace brimlow {
namespace {

// A fixed seed gives the same samples on every run, and different seeds give different noise, with
// values from -0.2 up to 0.2.
std::vector<float> noise(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-0.2f, 0.2f);
  std::vector<float> samples(count);
  for (float& sample : samples) sample = uniform(random);
  return samples;
}

class VoiceModelSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest makes a new fixture object for each test, so the counter is static. The folders
    // become setup-0, setup-1 and so on, and the same file name can be used in several tests.
    folder_ = fixtures::fixtureDirectory() / ("setup-" + std::to_string(next_++));
    std::filesystem::create_directories(folder_);
  }

  // The defaults pass the checks on the print: 80 finite values, not all zero, as many as the test
  // model gives. A test then spoils just the part it is about.
  VoicesRequest request(const std::filesystem::path& model, int64_t channel = 0) {
    VoicesRequest voices;
    voices.channel = channel;
    voices.modelPath = model.string();
    voices.print.vector.assign(80, 0.1f);
    return voices;
  }

  // Blocks until the task has finished, so the outcome and the log can be read straight after.
  VoiceModelSetup::Outcome open(std::optional<VoicesRequest> voices) {
    return rt::blockingWait(loop_, setup_.labelerFor(std::move(voices)));
  }

  // A model file that loads: any will do here.
  std::filesystem::path model(const std::string& name) {
    // The model is made once per process and copied under the wanted name. copy_file throws if the
    // target exists, so a name can be used once per test.
    static const std::filesystem::path made = fixtures::voiceModel({noise(16000, 1)});
    std::filesystem::copy_file(made, folder_ / name);
    return folder_ / name;
  }

  rt::RunLoop loop_;
  std::vector<std::string> logged_;
  // The callback writes to logged_, which is declared earlier and therefore exists before the
  // setup does and is destroyed after it.
  VoiceModelSetup setup_{[this](const std::string& line) { logged_.push_back(line); }};
  std::filesystem::path folder_;
  static inline int next_ = 0;
};

TEST_F(VoiceModelSetupTest, ReasonsWithoutALabeller) {
  std::ofstream(folder_ / "text.onnx") << "not a model";
  ASSERT_EQ(::mkfifo((folder_ / "fifo.onnx").c_str(), 0600), 0);
  // Both bad prints name a file that would not load either. Getting kNoPrint for them shows that
  // the print is judged before the file is.
  VoicesRequest brokenPrint = request(folder_ / "text.onnx");
  // One value out of the 80 is enough to refuse the print.
  brokenPrint.print.vector[3] = NAN;
  VoicesRequest silentPrint = request(folder_ / "text.onnx");
  silentPrint.print.vector.assign(80, 0.0f);
  // Larger than any model: refused by its size before a byte is read, which is what keeps the
  // answer quick (a sparse file, so it costs no disk).
  std::ofstream{folder_ / "huge.onnx"}.close();
  // One byte over the limit, so the test holds the exact edge. The cast makes the sum in the wide
  // type, where adding one cannot overflow.
  std::filesystem::resize_file(folder_ / "huge.onnx",
                               std::uintmax_t(SpeakerEmbedder::kLargestModelBytes) + 1);
  // Where two things are wrong, the expected reason shows which check comes first: the other
  // channel also names a file that would not load, yet the channel is the reason given.
  const struct {
    const char* name;
    std::optional<VoicesRequest> voices;
    const char* reason;
  } cases[] = {
      {"no voices settings", std::nullopt, VoiceModelSetup::kNoPrint},
      {"a print that is not finite", brokenPrint, VoiceModelSetup::kNoPrint},
      {"a print of zeros", silentPrint, VoiceModelSetup::kNoPrint},
      {"another channel", request(folder_ / "text.onnx", 1), VoiceModelSetup::kOnlyMicrophone},
      {"no file", request(folder_ / "missing.onnx"), VoiceModelSetup::kNotHere},
      // There, but no model; a FIFO would block a load for ever.
      {"a FIFO", request(folder_ / "fifo.onnx"), VoiceModelSetup::kWouldNotLoad},
      {"a folder", request(folder_), VoiceModelSetup::kWouldNotLoad},
      {"no model", request(folder_ / "text.onnx"), VoiceModelSetup::kWouldNotLoad},
      {"a 2 GiB file", request(folder_ / "huge.onnx"), VoiceModelSetup::kWouldNotLoad},
  };
  for (const auto& c : cases) {
    VoiceModelSetup::Outcome outcome = open(c.voices);
    EXPECT_FALSE(outcome.labeler) << c.name;
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
  }
  // A refusal is told through the outcome alone; the log stays empty.
  EXPECT_TRUE(logged_.empty());
  EXPECT_EQ(VoiceModelSetup::unlabelledClause(VoiceModelSetup::kWouldNotLoad),
            "the microphone's lines not marked by voice (the voice model would not load)");
}

TEST_F(VoiceModelSetupTest, LoadsAPathOnceAndMakesTheLabellerWithTheShellsSettings) {
  if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
  VoicesRequest voices = request(model("a.onnx"));
  // These four values differ from the defaults, so a setting that was not passed on would show.
  voices.firstVoice = 4;
  voices.shortJoinThreshold = 0.35f;
  voices.mergeAt = 0.6f;
  voices.followSeconds = 2.5;
  VoiceModelSetup::Outcome first = open(voices);
  ASSERT_TRUE(first.labeler);
  EXPECT_EQ(first.reason, "");
  const SpeakerLabeler::Settings& settings = first.labeler->settings();
  EXPECT_EQ(settings.firstVoice, 4);
  EXPECT_EQ(settings.shortJoinThreshold, 0.35f);
  EXPECT_EQ(settings.mergeAt, 0.6f);
  EXPECT_EQ(settings.followSeconds, 2.5);
  // The request above leaves these five alone, so they must come out with their usual values.
  EXPECT_EQ(settings.minimumSeconds, 1.0);
  EXPECT_EQ(settings.joinThreshold, 0.45f);
  EXPECT_EQ(settings.headStart, 0.15f);
  EXPECT_EQ(settings.vetoMargin, 0.3f);
  EXPECT_EQ(settings.mergeScoreGap, 0.2f);
  EXPECT_EQ(logged_, std::vector<std::string>{"voice: the voice model loaded"});

  // The same file again, also by a path that is not absolute: loaded once, logged once.
  std::filesystem::path relative = std::filesystem::relative(folder_ / "a.onnx");
  EXPECT_TRUE(open(request(relative)).labeler);
  EXPECT_TRUE(open(voices).labeler);
  EXPECT_EQ(logged_.size(), 1u);

  // A failed load leaves the cache as it was.
  std::ofstream(folder_ / "text.onnx") << "not a model";
  // Had the failed load emptied the cache, the next open would load a.onnx again and add a second
  // line to the log.
  EXPECT_EQ(open(request(folder_ / "text.onnx")).reason, VoiceModelSetup::kWouldNotLoad);
  EXPECT_TRUE(open(voices).labeler);
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(VoiceModelSetupTest, PrintsTheModelCanCompare) {
  if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
  const std::filesystem::path path = model("a.onnx");
  const std::vector<float> print = noise(80, 3);  // values up to 0.2
  // The factor has to be a double: 3e38 / 0.2 is 1.5e39, beyond the range of a float, while the
  // product, at most 3e38, still fits.
  const auto scaled = [&](double by) {
    std::vector<float> values = print;
    for (float& value : values) value = static_cast<float>(value * by);
    return values;
  };
  std::vector<float> longer = print;
  longer.push_back(0.1f);
  // The two scaled prints point the same way as the first, so they must be accepted. Squares of
  // values near 3e38 overflow a float, and squares of values near 1e-25 vanish to zero, so a
  // length worked out in floats would refuse both.
  const struct {
    const char* name;
    std::vector<float> vector;
    std::string reason;  // empty: a labeller is made
  } cases[] = {
      {"as made", print, ""},
      {"scaled to 3e38", scaled(3e38 / 0.2), ""},
      {"scaled by 1e-24", scaled(1e-24), ""},
      {"all zeros", std::vector<float>(80, 0.0f), VoiceModelSetup::kNoPrint},
      {"one value short", std::vector<float>(print.begin(), print.end() - 1),
       "the voice print has 79 values where the voice model gives 80"},
      {"one value more", longer, "the voice print has 81 values where the voice model gives 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoicesRequest voices = request(path);
    voices.print.vector = c.vector;
    VoiceModelSetup::Outcome outcome = open(voices);
    EXPECT_EQ(outcome.reason, c.reason);
    // A labeller is there exactly when no reason is given.
    EXPECT_EQ(bool(outcome.labeler), c.reason.empty());
  }
  EXPECT_EQ(VoiceModelSetup::unlabelledClause(VoiceModelSetup::printDoesNotFit(79, 80)),
            "the microphone's lines not marked by voice (the voice print has 79 values where "
            "the voice model gives 80)");
}

TEST_F(VoiceModelSetupTest, AnOlderLabellerKeepsItsModel) {
  if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
  // Just the labeller is kept from this outcome, so it has to hold on to its model by itself.
  std::shared_ptr<SpeakerLabeler> older = open(request(model("a.onnx"))).labeler;
  ASSERT_TRUE(older);
  // Another path replaces the cache; the older labeller may still be finishing a run.
  ASSERT_TRUE(open(request(model("b.onnx"))).labeler);
  EXPECT_EQ(logged_.size(), 2u);
  // With the file gone, the embedding below can only come from the model already in memory.
  std::filesystem::remove(folder_ / "a.onnx");
  std::optional<Embedding> embedding = older->embed()(noise(16000, 2));
  ASSERT_TRUE(embedding);
  EXPECT_EQ(embedding->size(), 80u);
}

}  // namespace
}  // namespace brimlow
