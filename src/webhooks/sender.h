// One thread that drives every webhook POST in flight on a libcurl multi handle, each on a
// connection of its own that is not kept (see Post), so a receiver that stalls or never answers
// holds a socket until its bound, never a thread. `done` runs on the
// sender's thread once its transfer ended and must not block. Thread-safe; the destructor
// drops the transfers still running without calling their `done`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.h"
#include "webhooks/post.h"

namespace webhooks {

class Sender {
 public:
  using Done = std::function<void(kv::Result<void>)>;
  Sender();
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts the transfer; `done` gets its outcome.
  void send(std::unique_ptr<Post> post, Done done);

 private:
  struct Transfer {
    std::unique_ptr<Post> post;
    Done done;
  };
  void run();

  CURLM* multi_ = nullptr;
  std::mutex m_;
  std::vector<Transfer> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace webhooks
