// A webhook receiver whose memory is not the caller's, for tests and benches that measure the
// sender's: a child process (forked; only system calls after the fork, so safe from a threaded
// process; it keeps none of the caller's descriptors) on a free loopback port reads each request
// whole, keeps nothing of it, answers 204 and reports the body's size. The destructor ends the
// child. Not shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace test_support {

class DiscardingReceiver {
 public:
  DiscardingReceiver();
  ~DiscardingReceiver();
  DiscardingReceiver(const DiscardingReceiver&) = delete;
  DiscardingReceiver& operator=(const DiscardingReceiver&) = delete;

  // Empty when listening; otherwise why not.
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:{port}/hook".
  std::string url() const;
  // The body size of the next request answered; nothing when none is answered within `bound`.
  std::optional<std::size_t> next_body(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int reports_ = -1;
  std::string error_;
};

}  // namespace test_support
