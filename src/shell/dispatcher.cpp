/*
 * Keeps a table of named commands and turns each call into exactly one kind of answer, a result or
 * a rejection, both as JSON text. Every body is wrapped at registration in a runner that catches
 * its exceptions. A call passes the window grant, the name lookup and the argument parsing in that
 * order, then runs on the calling thread, the worker pool or its lane. Registration and lookup
 * share the table without a lock, so all commands must be added before the first call.
 */
#include "shell/dispatcher.h"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

#include "shell/plugins.h"

namespace shell {
namespace {

// Encoding happens inside the try as well, so a result that cannot be written as JSON text is also
// answered as a rejection instead of throwing on a worker.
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

std::function<Reply(Invocation&)> json_runner(CommandBody body) {
  return [body = std::move(body)](Invocation& inv) {
    return run_body(body, inv, [](const codec::Json& value) { return Reply::result(value); });
  };
}

std::function<Reply(Invocation&)> encoded_runner(EncodedCommandBody body) {
  return [body = std::move(body)](Invocation& inv) {
    // The body's text is moved into the reply without being parsed or checked, so the body must
    // hand over valid JSON.
    return run_body(body, inv, [](EncodedJson& encoded) { return Reply{true, std::move(encoded.text)}; });
  };
}

}  // namespace

Reply Reply::result(const codec::Json& value) { return Reply{true, codec::dump(value)}; }

Reply Reply::rejection(std::string_view text) { return Reply{false, codec::dump(codec::Json(std::string(text)))}; }

void Dispatcher::add(std::string name, Mode mode, CommandBody body) {
  // A name added twice keeps only the later body.
  table_.insert_or_assign(std::move(name), Entry{mode, nullptr, json_runner(std::move(body))});
}

void Dispatcher::add(std::string name, Lane& lane, CommandBody body) {
  table_.insert_or_assign(std::move(name), Entry{Mode::Task, &lane, json_runner(std::move(body))});
}

void Dispatcher::add_encoded(std::string name, Mode mode, EncodedCommandBody body) {
  table_.insert_or_assign(std::move(name), Entry{mode, nullptr, encoded_runner(std::move(body))});
}

void Dispatcher::add_encoded(std::string name, Lane& lane, EncodedCommandBody body) {
  table_.insert_or_assign(std::move(name), Entry{Mode::Task, &lane, encoded_runner(std::move(body))});
}

bool Dispatcher::has(std::string_view name) const { return table_.contains(std::string(name)); }

void Dispatcher::invoke(std::string_view name, std::string_view args_json, std::function<void(Reply)> done,
                        Caller caller) {
  auto it = table_.find(std::string(name));
  // Framework services pass the window grant first; a refused one never runs.
  auto verdict = name.starts_with("plugin:") ? plugins::check(name) : plugins::Verdict::Granted;
  // The verdict is answered before the lookup result, so a refused service name gets the refusal
  // whether or not it is registered.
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
    Invocation inv(app_, std::string(name), std::move(*args), std::move(caller));
    done(entry.run(inv));
    return;
  }
  // std::function needs copyable captures, so the call and its answer function are held by shared
  // pointers.
  auto inv = std::make_shared<Invocation>(app_, std::string(name), std::move(*args), std::move(caller));
  auto shared_done = std::make_shared<std::function<void(Reply)>>(std::move(done));
  auto job = [run = entry.run, inv, shared_done] {
    Reply reply = run(*inv);
    try {
      (*shared_done)(std::move(reply));
    } catch (...) {
      // The caller went away; the reply is dropped.
    }
  };
  if (!entry.lane) {
    boost::asio::post(app_.runtime(), std::move(job));
    return;
  }
  // Refused at once past the lane's cap, and later when it waits too long for a thread.
  const std::string& busy = entry.lane->spec().busy_text;
  // The job and this late refusal share one answer function; the lane is expected to run just one
  // of them.
  auto late = [shared_done, busy] {
    try {
      (*shared_done)(Reply::rejection(busy));
    } catch (...) {
      // The caller went away; the reply is dropped.
    }
  };
  if (!entry.lane->try_post_call(std::move(job), std::move(late))) (*shared_done)(Reply::rejection(busy));
}

Reply Dispatcher::call(std::string_view name, std::string_view args_json) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  // The calling thread sleeps until the answer is set. A pool thread calling a task command here
  // would occupy one worker while waiting for another.
  invoke(name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace shell
