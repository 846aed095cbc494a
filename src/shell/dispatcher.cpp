#include "shell/dispatcher.h"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

#include "shell/plugins.h"

namespace shell {
namespace {

template <class Body, class Encode>
Reply run_body(const Body& body, Invocation& inv, Encode encode) {
  try {
    auto r = body(inv);
    if (!r) return Reply::rejection(r.error().text);
    return encode(*r);
  } catch (const std::exception& e) {
    return Reply::rejection(fmt::format("Command {} failed: {}", inv.name(), e.what()));
  } catch (...) {
    return Reply::rejection(fmt::format("Command {} failed", inv.name()));
  }
}

}  // namespace

Reply Reply::result(const codec::Json& value) { return Reply{true, codec::dump(value)}; }

Reply Reply::rejection(std::string_view text) { return Reply{false, codec::dump(codec::Json(std::string(text)))}; }

void Dispatcher::add(std::string name, Mode mode, CommandBody body) {
  Runner run = [body = std::move(body)](Invocation& inv) {
    return run_body(body, inv, [](const codec::Json& value) { return Reply::result(value); });
  };
  table_.insert_or_assign(std::move(name), Entry{mode, std::move(run)});
}

void Dispatcher::add_encoded(std::string name, Mode mode, EncodedCommandBody body) {
  Runner run = [body = std::move(body)](Invocation& inv) {
    return run_body(body, inv, [](EncodedJson& encoded) { return Reply{true, std::move(encoded.text)}; });
  };
  table_.insert_or_assign(std::move(name), Entry{mode, std::move(run)});
}

bool Dispatcher::has(std::string_view name) const { return table_.contains(std::string(name)); }

void Dispatcher::invoke(std::string_view name, std::string_view args_json, std::function<void(Reply)> done) {
  auto it = table_.find(std::string(name));
  // Framework services pass the window grant first; a refused one never runs.
  auto verdict = name.starts_with("plugin:") ? plugins::check(name) : plugins::Verdict::Granted;
  if (verdict != plugins::Verdict::Granted) {
    done(Reply::rejection(plugins::refusal(name, verdict)));
    return;
  }
  if (it == table_.end()) {
    done(Reply::rejection(fmt::format("Command {} not found", name)));
    return;
  }
  // An empty body stands for an empty argument object.
  bool blank = args_json.find_first_not_of(" \t\r\n") == std::string_view::npos;
  auto args = blank ? kv::Result<codec::Value, std::string>(codec::Value::object({})) : codec::parse_args(args_json);
  if (!args) {
    done(Reply::rejection(fmt::format("invalid args for command `{}`: {}", name, args.error())));
    return;
  }
  const Entry& entry = it->second;
  if (entry.mode == Mode::Immediate) {
    Invocation inv(app_, std::string(name), std::move(*args));
    done(entry.run(inv));
    return;
  }
  std::shared_ptr<std::atomic<std::size_t>> waiting;
  if (entry.mode == Mode::Store) {
    if (store_calls_->fetch_add(1) >= kStoreCallsWaiting) {
      store_calls_->fetch_sub(1);
      done(Reply::rejection(kStoreBusyText));
      return;
    }
    waiting = store_calls_;
  }
  auto inv = std::make_shared<Invocation>(app_, std::string(name), std::move(*args));
  auto& pool = entry.mode == Mode::Store ? app_.store_runtime() : app_.runtime();
  boost::asio::post(pool, [run = entry.run, inv, waiting, done = std::move(done)] {
    Reply reply = run(*inv);
    if (waiting) waiting->fetch_sub(1);
    try {
      done(std::move(reply));
    } catch (...) {
      // The caller went away; the reply is dropped.
    }
  });
}

Reply Dispatcher::call(std::string_view name, std::string_view args_json) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  invoke(name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace shell
