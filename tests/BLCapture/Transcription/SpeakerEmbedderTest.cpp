/*
 * Tests the path from samples to a speaker embedding: the filterbank features, the model run on
 * them, and the loading of the model file. The feature tests use generated samples and a separate
 * reference implementation, while the model tests share one small voice model built from
 * synthesised speech. Tests that need the Python or speech tools skip themselves where those are
 * not installed.
 */
#include "BLCapture/Transcription/SpeakerEmbedder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "Support/SpeakerModels.h"
#include "Support/SpeechFixtures.h"

namespace brimlow {
namespace {

// The fixed seed gives the same samples on every run, so a failure can be repeated.
std::vector<float> noise(size_t count, float amplitude = 0.1f, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> samples(count);
  for (float& sample : samples) sample = uniform(random);
  return samples;
}

std::vector<float> speech(bool male, const std::string& text) {
  return fixtures::speechSamples(male ? fixtures::espeakMale(text, 16000)
                                      : fixtures::espeakFemale(text, 16000));
}

// Skips each of its tests when the tools to build a model or to synthesise speech are missing; the
// model is built only when a test first asks for it.
class SpeakerEmbedderModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  }

  // One model for the whole suite: its centre comes from one clip of each voice.
  static const std::shared_ptr<const SpeakerEmbedder>& model() {
    static const auto shared = std::make_shared<const SpeakerEmbedder>(
        fixtures::voiceModel({speech(true, "the quick brown fox jumps over the lazy dog"),
                              speech(false, "the quick brown fox jumps over the lazy dog")}));
    return shared;
  }
};

// A frame covers 400 samples and the next starts 160 later, each giving 80 values. So 559 samples
// hold one frame and 560 hold two, and fifty frames need 400 + 49 * 160 = 8240.
TEST(SpeakerEmbedder, FramesLieWhollyInsideTheSamples) {
  const struct {
    size_t samples, frames;
  } cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {8239, 49}, {8240, 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(SpeakerEmbedder::fbank(noise(c.samples)).size(), c.frames * 80) << c.samples;
  }
}

TEST(SpeakerEmbedder, ConstantInputGivesZeroFeatures) {
  for (float level : {0.0f, 0.25f, -1.0f}) {
    std::vector<float> features = SpeakerEmbedder::fbank(std::vector<float>(1000, level));
    // 1000 samples hold 1 + 600 / 160 = 4 whole frames.
    ASSERT_EQ(features.size(), 4u * 80);
    EXPECT_TRUE(std::all_of(features.begin(), features.end(), [](float v) { return v == 0; }))
        << level;
  }
}

TEST(SpeakerEmbedder, FeaturesMatchAnIndependentReference) {
  if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  std::vector<float> voice = speech(true, "a meeting about the budget");
  // Cuts the speech to at most 1.5 s at 16 kHz; the minimum keeps resize from padding a shorter
  // clip with zeros.
  voice.resize(std::min<size_t>(voice.size(), 24000));
  for (const std::vector<float>& samples : {voice, noise(24000, 0.5f)}) {
    const std::vector<float> ours = SpeakerEmbedder::fbank(samples);
    const std::vector<float> theirs = fixtures::referenceFbank(samples);
    ASSERT_EQ(ours.size(), theirs.size());
    // The largest single difference is what counts, so one bad value cannot hide in an average.
    float worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    RecordProperty(samples == voice ? "worst_speech" : "worst_noise", std::to_string(worst));
    EXPECT_LT(worst, 1e-3f);
  }
}

TEST_F(SpeakerEmbedderModel, EmbedsFromFiftyFrames) {
  const std::vector<float> samples = noise(SpeakerEmbedder::kMinimumSamples);
  // One sample short of fifty frames, so there is no embedding.
  EXPECT_EQ(model()->embed(std::span(samples).first(8239)), std::nullopt);
  EXPECT_EQ(model()->embed({}), std::nullopt);
  std::optional<Embedding> embedding = model()->embed(samples);
  ASSERT_TRUE(embedding);
  ASSERT_EQ(embedding->size(), 80u);
  // A sum of squares without the root, which is enough because a unit vector gives 1 either way.
  float norm = 0;
  for (float v : *embedding) norm += v * v;
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
}

TEST_F(SpeakerEmbedderModel, OddAnswersOfAModel) {
  const std::vector<float> samples = noise(SpeakerEmbedder::kMinimumSamples);
  // Empty is an answer (the labeller turns it down); a NaN would poison a centroid.
  EXPECT_EQ(SpeakerEmbedder(fixtures::oddModel("empty")).embed(samples), Embedding{});
  EXPECT_EQ(SpeakerEmbedder(fixtures::oddModel("nan")).embed(samples), std::nullopt);
}

TEST_F(SpeakerEmbedderModel, KnowsHowLongItsEmbeddingsAre) {
  // Declared, or found by a run when the model leaves it open; a model that answers NaN still
  // declares its length.
  EXPECT_EQ(model()->outputLength(), 80u);
  EXPECT_EQ(SpeakerEmbedder(fixtures::oddModel("empty")).outputLength(), 0u);
  EXPECT_EQ(SpeakerEmbedder(fixtures::oddModel("nan")).outputLength(), 80u);
  EXPECT_EQ(SpeakerEmbedder(fixtures::oddModel("open")).outputLength(), 80u);
}

// Each path must throw rather than hang or load: a text file, a FIFO, a missing file and the
// folder itself.
TEST(SpeakerEmbedder, LoadsOnlyARegularFileThatIsAModel) {
  const auto folder = fixtures::fixtureDirectory() / "embedder-load";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "text.onnx") << "not a model";
  ASSERT_EQ(::mkfifo((folder / "fifo.onnx").c_str(), 0600), 0);
  // A FIFO with no writer would block an ordinary open for ever.
  for (const char* name : {"text.onnx", "fifo.onnx", "missing.onnx", "."}) {
    EXPECT_ANY_THROW(SpeakerEmbedder{folder / name}) << name;
  }
  // Larger than a model can be: turned away by its size, before anything is read (a sparse
  // file, so it costs no disk).
  const auto huge = folder / "huge.onnx";
  std::ofstream{huge}.close();
  // One byte over the limit, which is therefore 2147483647 bytes, as the size in the message below
  // shows.
  std::filesystem::resize_file(huge, std::uintmax_t(SpeakerEmbedder::kLargestModelBytes) + 1);
  // Caught by hand because the text matters: it has to name the file and its size.
  try {
    SpeakerEmbedder{huge};
    ADD_FAILURE() << "a 2 GiB file loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), huge.string() + ": larger than any model can be (2147483648 bytes)");
  }
}

TEST_F(SpeakerEmbedderModel, TellsAMaleFromAFemaleVoice) {
  const char* texts[] = {"please send the report before friday",
                         "we should talk about the new schedule",
                         "i think the numbers look good this quarter"};
  std::vector<Embedding> male, female;
  for (const char* text : texts) {
    male.push_back(model()->embed(speech(true, text)).value());
    female.push_back(model()->embed(speech(false, text)).value());
  }
  // These start at the far ends of what a dot product of unit vectors can be, so the first pair
  // compared replaces them.
  float within = 1, between = -1;
  for (size_t i = 0; i < male.size(); ++i) {
    for (size_t j = 0; j < male.size(); ++j) {
      // Leaves out each clip paired with itself, which would always score 1, and the mirrored
      // pairs. Across the voices all nine pairs count.
      if (i < j)
        within = std::min(
            {within, Embeddings::dot(male[i], male[j]), Embeddings::dot(female[i], female[j])});
      between = std::max(between, Embeddings::dot(male[i], female[j]));
    }
  }
  RecordProperty("within", std::to_string(within));
  RecordProperty("between", std::to_string(between));
  // The least alike pair of one voice must still beat the most alike pair across voices by 0.5.
  EXPECT_GE(within - between, 0.5f) << "within " << within << ", between " << between;
}

TEST_F(SpeakerEmbedderModel, EmbedsOnSeveralThreadsAtOnce) {
  const std::vector<float> a = speech(true, "one two three four five");
  const std::vector<float> b = speech(false, "one two three four five");
  // Worked out on one thread before the others start, as the answers they must reproduce.
  const Embedding expectedA = model()->embed(a).value(), expectedB = model()->embed(b).value();
  // The operation holds the model: the test's own reference may go.
  EmbedOperation embed = SpeakerEmbedder::operation(model());
  std::vector<std::thread> threads;
  // One int for each thread, so no two threads write to the same element; the packed bits of a
  // vector<bool> would not allow that.
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Odd threads embed the female clip and even ones the male, so a mix-up between
        // simultaneous runs would show as a wrong answer.
        std::optional<Embedding> got = embed(t % 2 ? b : a);
        const Embedding& expected = t % 2 ? expectedB : expectedA;
        bool alike = got && got->size() == expected.size();
        for (size_t i = 0; alike && i < expected.size(); ++i) {
          alike = std::abs((*got)[i] - expected[i]) < 1e-5f;
        }
        same[t] += alike;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each of the four threads must have matched in all three of its rounds.
  EXPECT_EQ(same, std::vector<int>(4, 3));
}

}  // namespace
}  // namespace brimlow
