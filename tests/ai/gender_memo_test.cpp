// The gender memo of one export with a predictor of the test's own: a prediction that throws
// on the memo's threads counts as a failed call, leaves no name waiting and ends nothing else.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/gender_memo.h"

namespace {

using ai::AiCall;
using ai::GenderPrediction;

// Names starting with "THROW" throw (a standard exception, or an int after "THROWINT"), names
// starting with "SILENT" go unanswered, names starting with "ERROR" fail, every other name is
// "F". Records the names asked.
struct ScriptedPredictor {
  std::mutex m;
  std::vector<std::string> asked;

  ai::GenderMemo::Predictor predictor() {
    return [this](const std::string& prepared, const ai::GenderOptions&) -> kv::Result<GenderPrediction> {
      {
        std::lock_guard lock(m);
        asked.push_back(prepared);
      }
      if (prepared.starts_with("THROWINT")) throw 42;
      if (prepared.starts_with("THROW")) throw std::runtime_error("predictor broke");
      if (prepared.starts_with("SILENT")) return GenderPrediction{.gender = std::nullopt, .ai = AiCall::unanswered};
      if (prepared.starts_with("ERROR")) return kv::fail("gender.db is locked");
      return GenderPrediction{.gender = "F", .ai = AiCall::answered};
    };
  }
};

TEST(GenderMemo, AThrowingPredictionGivesNoGenderAndLeavesNoNameWaiting) {
  ScriptedPredictor script;
  testing::internal::CaptureStderr();
  {
    ai::GenderMemo memo(script.predictor());
    const std::vector<std::string> names = {"Ann", "throw one", "Bea", "throwint two", "Cy", "throw three"};
    for (const auto& n : names) memo.prefetch(n);
    for (const auto& n : names) {
      SCOPED_TRACE(n);
      EXPECT_EQ(memo.predict(n), n.starts_with("throw") ? std::nullopt : std::optional<std::string>("F"));
    }
    // Asked once each, a throwing name too; a name not prefetched is asked by predict.
    EXPECT_EQ(memo.predict("throw one"), std::nullopt);
    EXPECT_EQ(memo.predict("throw four"), std::nullopt);
    EXPECT_EQ(memo.predict("Dee"), "F");
  }
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(script.asked.size(), 8u);
  EXPECT_EQ(err, "[Export] 4 gender predictions failed; the first: predictor broke\n");
}

// However many names fail, an export writes one line for them, with their number.
TEST(GenderMemo, FailedPredictionsMakeOneLineWithTheirCount) {
  const struct {
    const char* prefix;  // of every name
    std::string line;    // all that stderr gets
  } cases[] = {
      {"throw", "[Export] 5000 gender predictions failed; the first: predictor broke\n"},
      {"error", "[Export] 5000 gender predictions failed; the first: gender.db is locked\n"},
      {"throwint", "[Export] 5000 gender predictions failed\n"},
      {"name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ScriptedPredictor script;
    testing::internal::CaptureStderr();
    {
      ai::GenderMemo memo(script.predictor());
      std::vector<std::string> names;
      for (int i = 0; i < 5000; ++i) names.push_back(std::string(c.prefix) + " " + std::to_string(i));
      for (const auto& n : names) memo.prefetch(n);
      for (const auto& n : names)
        EXPECT_EQ(memo.predict(n).has_value(), c.line.empty()) << n;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(script.asked.size(), 5000u);
  }
}

// A throw counts as a failed call: it breaks a run of unanswered calls as an answer would.
TEST(GenderMemo, AThrowCountsAsAFailedCall) {
  const struct {
    std::vector<std::string> names;  // predicted one after the other
    bool given_up;
  } cases[] = {
      {{"silent1", "silent2", "throw1", "silent3", "silent4"}, false},
      {{"silent1", "silent2", "throw1", "silent3", "silent4", "silent5"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size());
    ScriptedPredictor script;
    testing::internal::CaptureStderr();
    {
      ai::GenderMemo memo(script.predictor());
      for (const auto& n : c.names) EXPECT_EQ(memo.predict(n), std::nullopt) << n;
      EXPECT_EQ(memo.service_given_up(), c.given_up);
    }
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
