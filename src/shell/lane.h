// A bounded lane: work that waits on one slow peer runs on threads of its own, so that stalled
// calls hold none of the workers everything else needs. At most `capacity` jobs are queued or
// running at once; one more is refused at once. Thread-safe; the owner stops it before exit.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>

namespace shell {

struct LaneSpec {
  std::size_t threads = 1;
  std::size_t capacity = 1;
  // The rejection text a refused command answers.
  std::string busy_text;
};

class Lane {
 public:
  explicit Lane(LaneSpec spec);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `job`; false, with nothing queued, when the lane is full or stopped.
  bool try_post(std::function<void()> job);
  // Lets running jobs end and drops the queued ones; later posts are refused.
  void stop();

  const LaneSpec& spec() const { return spec_; }
  // Jobs queued or running now.
  std::size_t load() const { return load_->load(); }
  // True once stop() has begun.
  bool stopped() const { return stopped_.load(); }

 private:
  LaneSpec spec_;
  std::shared_ptr<std::atomic<std::size_t>> load_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<bool> stopped_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace shell
