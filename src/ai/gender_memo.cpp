#include "ai/gender_memo.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ai {
namespace {

std::atomic<std::int64_t> g_gender_timeout_ms{kGenderTimeout.count()};

constexpr int kUnansweredToGiveUp = 3;

}  // namespace

std::chrono::milliseconds gender_answer_timeout() { return std::chrono::milliseconds(g_gender_timeout_ms.load()); }

void set_gender_answer_timeout(std::chrono::milliseconds timeout) { g_gender_timeout_ms.store(timeout.count()); }

struct GenderMemo::State {
  enum class Phase { queued, asking, done };
  struct Entry {
    Phase phase = Phase::queued;
    std::optional<std::string> gender;
  };

  State(Predictor predict, std::chrono::milliseconds timeout) : predict(std::move(predict)), timeout(timeout) {}

  const Predictor predict;  // empty: no predictions
  const std::chrono::milliseconds timeout;
  std::mutex m;
  std::condition_variable changed;
  std::unordered_map<std::string, Entry> by_name;  // by prepared name; entries never move
  std::deque<std::string> queue;                   // prepared names not yet taken, in order
  std::vector<std::thread> workers;
  int unanswered_in_row = 0;
  bool given_up = false, stop = false;
  std::size_t failed = 0;      // predictions that threw or failed
  std::string first_failure;  // the first text one of them gave

  // Predicts `prepared` without the lock held and records the answer; called with `lock` held.
  void ask(std::unique_lock<std::mutex>& lock, const std::string& prepared) {
    Entry& entry = by_name[prepared];
    entry.phase = Phase::asking;
    const bool ask_ai = !given_up;
    lock.unlock();
    kv::Result<GenderPrediction> prediction;
    std::optional<std::string> why;  // set when the prediction failed
    try {
      prediction = predict(prepared, {.timeout = timeout, .ask_ai = ask_ai});
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "";
    }
    lock.lock();
    if (why) prediction = GenderPrediction{.gender = std::nullopt, .ai = AiCall::failed};
    else if (!prediction) why = prediction.error().text;
    if (why) {
      ++failed;
      if (first_failure.empty()) first_failure = std::move(*why);
    }
    if (prediction) {
      count(prediction->ai);
      entry.gender = std::move(prediction->gender);
    }
    entry.phase = Phase::done;
    changed.notify_all();
  }

  // The AI service is left out once it went unanswered kUnansweredToGiveUp times in a row.
  void count(AiCall call) {
    switch (call) {
      case AiCall::not_made:
        break;
      case AiCall::unanswered:
        if (++unanswered_in_row >= kUnansweredToGiveUp && !given_up) {
          given_up = true;
          std::fprintf(stderr,
                       "[Export] The AI service did not answer %d gender requests in a row; the remaining names of "
                       "this export get no AI prediction\n",
                       kUnansweredToGiveUp);
        }
        break;
      case AiCall::answered:
      case AiCall::failed:
        unanswered_in_row = 0;
        break;
    }
  }

  void work() {
    std::unique_lock lock(m);
    for (;;) {
      changed.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      auto name = std::move(queue.front());
      queue.pop_front();
      if (by_name[name].phase == Phase::queued) ask(lock, name);
    }
  }

  // Queues `prepared` (at the front when `first`) and starts a thread for it while fewer than
  // kGenderRequestsInFlight run; called with the lock held.
  void enqueue(std::string prepared, bool first) {
    if (first)
      queue.push_front(std::move(prepared));
    else
      queue.push_back(std::move(prepared));
    if (workers.size() < kGenderRequestsInFlight) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to spare: the names wait for the running ones, or predict asks itself.
      }
    }
    changed.notify_all();
  }
};

GenderMemo::GenderMemo(db::GenderDatabase* gender_db, db::pg::Pool& app_pool)
    : GenderMemo(gender_db ? Predictor([gender_db, &app_pool](const std::string& prepared, const GenderOptions& options) {
        return predict_gender(*gender_db, app_pool, prepared, options);
      })
                           : Predictor()) {}

GenderMemo::GenderMemo(Predictor predict)
    : s_(std::make_unique<State>(std::move(predict), gender_answer_timeout())) {}

GenderMemo::~GenderMemo() {
  {
    std::lock_guard lock(s_->m);
    s_->stop = true;
    s_->queue.clear();
  }
  s_->changed.notify_all();
  for (auto& worker : s_->workers) worker.join();
  // One line for the whole export, however many names failed.
  const auto& s = *s_;
  const char* sep = s.first_failure.empty() ? "" : s.failed == 1 ? ": " : "; the first: ";
  if (s.failed == 1)
    std::fprintf(stderr, "[Export] A gender prediction failed%s%s\n", sep, s.first_failure.c_str());
  else if (s.failed > 1)
    std::fprintf(stderr, "[Export] %zu gender predictions failed%s%s\n", s.failed, sep, s.first_failure.c_str());
}

void GenderMemo::prefetch(std::string_view name) {
  if (!s_->predict) return;
  auto prepared = prepare_name(name);
  if (prepared.empty()) return;
  std::lock_guard lock(s_->m);
  if (s_->by_name.try_emplace(prepared).second) s_->enqueue(std::move(prepared), false);
}

std::optional<std::string> GenderMemo::predict(std::string_view name) {
  if (!s_->predict) return std::nullopt;
  auto prepared = prepare_name(name);
  if (prepared.empty()) return std::nullopt;
  auto& s = *s_;
  std::unique_lock lock(s.m);
  auto [it, fresh] = s.by_name.try_emplace(prepared);
  const State::Entry& entry = it->second;
  if (entry.phase == State::Phase::queued) {
    if (s.workers.empty())
      s.ask(lock, prepared);
    else if (fresh)
      s.enqueue(prepared, true);
  }
  s.changed.wait(lock, [&] { return entry.phase == State::Phase::done; });
  return entry.gender;
}

bool GenderMemo::service_given_up() const {
  std::lock_guard lock(s_->m);
  return s_->given_up;
}

}  // namespace ai
