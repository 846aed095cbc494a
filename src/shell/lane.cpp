#include "shell/lane.h"

#include <boost/asio/post.hpp>

namespace shell {

Lane::Lane(LaneSpec spec) : spec_(std::move(spec)), pool_(spec_.threads) {}

Lane::~Lane() { stop(); }

bool Lane::try_post(std::function<void()> job) {
  if (stopped_.load()) return false;
  if (load_->fetch_add(1) >= spec_.capacity) {
    load_->fetch_sub(1);
    return false;
  }
  boost::asio::post(pool_, [load = load_, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may end a lane thread.
    }
    load->fetch_sub(1);
  });
  return true;
}

void Lane::stop() {
  if (stopped_.exchange(true)) return;
  pool_.stop();
  pool_.join();
}

}  // namespace shell
