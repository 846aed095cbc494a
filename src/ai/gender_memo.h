// The predicted gender of the defendant names of one export, each name asked once and
// predicted ahead on threads of the memo's own. prefetch and predict are for one thread; the
// memo's threads never let an exception out (a throwing prediction counts as failed).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/gender.h"
#include "core/result.h"
#include "db/gender_db.h"
#include "db/pg/pool.h"

namespace ai {

// How long one AI gender answer may take (20 s unless set); read when a GenderMemo is made.
// Thread-safe; tests shorten it.
std::chrono::milliseconds gender_answer_timeout();
void set_gender_answer_timeout(std::chrono::milliseconds timeout);

// How many AI gender requests one export has in flight at most.
inline constexpr std::size_t kGenderRequestsInFlight = 8;

// Names are asked once each (as prepared for the lookup): a name the AI service could not
// answer is not asked again. Names handed to prefetch are predicted ahead, in their order, on
// up to kGenderRequestsInFlight threads; predict waits for its name. After three AI calls in a
// row (as they finish) that time out or cannot connect, the service is not asked again by this
// memo (one "[Export]" line on stderr says so); calls already in flight finish, gender.db still
// answers. The destructor waits for the calls in flight, then writes one "[Export]" line with
// the number of predictions that failed or threw, if any, and the first one's text.
class GenderMemo {
 public:
  // Predicts one prepared name.
  using Predictor = std::function<kv::Result<GenderPrediction>(const std::string& prepared, const GenderOptions&)>;

  // Predictions of predict_gender on these databases; none without a gender database.
  GenderMemo(db::GenderDatabase* gender_db, db::pg::Pool& app_pool);
  // Predictions of `predict`.
  explicit GenderMemo(Predictor predict);
  ~GenderMemo();
  GenderMemo(const GenderMemo&) = delete;
  GenderMemo& operator=(const GenderMemo&) = delete;

  // Starts predicting `name` in the background; a name already handed in is not asked again.
  void prefetch(std::string_view name);
  // "M", "F" or "U"; nothing without an answer or a gender database.
  std::optional<std::string> predict(std::string_view name);
  // True once the AI service has been given up by this memo.
  bool service_given_up() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace ai
