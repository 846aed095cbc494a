// Named commands: (name, JSON argument text) in, JSON result text or rejection text out.
// Immediate commands run on the calling thread, task commands on the App's worker pool, lane
// commands on the bounded lane they were registered with. Registration happens before
// serving; dispatching is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "codec/json.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/call_signal.h"

namespace shell {

// What a caller says of itself beside the arguments: the signal of its presence and the scope
// its page stated (an opaque text the host passes on as sent; nothing when none was given).
struct Caller {
  std::shared_ptr<CallSignal> signal;
  std::optional<std::string> scope;
};

// One call as a command body sees it: its name, its arguments and the application.
class Invocation {
 public:
  Invocation(App& app, std::string name, codec::Value args, Caller caller = {})
      : app_(app), name_(std::move(name)), args_(std::move(args)), caller_(std::move(caller)) {}

  const std::string& name() const { return name_; }
  App& app() { return app_; }
  // Ends when the caller goes away before the answer; null when the caller gave none.
  const std::shared_ptr<CallSignal>& caller() const { return caller_.signal; }
  // The scope the caller's page stated, or nothing.
  const std::optional<std::string>& scope() const { return caller_.scope; }

  // Registered state injected under `key`; refused until it is registered.
  template <class T>
  kv::Result<std::shared_ptr<T>> state(std::string_view key = "state") const {
    if (auto s = app_.state<T>()) return s;
    return kv::fail(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        name_));
  }

  // The argument under `key`, decoded as T. Absent: refused, unless T is std::optional.
  template <class T>
  kv::Result<T> arg(std::string_view key) const {
    const codec::Value* v = args_.find(key);
    if (!v) {
      if constexpr (is_optional<T>::value) return T{};
      return kv::fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, name_,
                                  name_, key));
    }
    auto r = codec::decode<T>(*v);
    if (!r) return kv::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, r.error()));
    return std::move(*r);
  }

  const codec::Value& args() const { return args_; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  App& app_;
  std::string name_;
  codec::Value args_;
  Caller caller_;
};

// The outcome of a call: ok with the result's JSON text, or rejected with a JSON value text
// (a JSON string holding the error text).
struct Reply {
  bool ok = false;
  std::string body;

  static Reply result(const codec::Json& value);
  static Reply rejection(std::string_view text);
};

enum class Mode { Immediate, Task };

// A result already written as JSON text (e.g. by codec::byte_array_text); the reply carries it
// as is, so a large answer needs no tree.
struct EncodedJson {
  std::string text;
};

using CommandBody = std::function<kv::Result<codec::Json>(Invocation&)>;
using EncodedCommandBody = std::function<kv::Result<EncodedJson>(Invocation&)>;

class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}

  App& app() { return app_; }

  void add(std::string name, Mode mode, CommandBody body);
  // A command run on `lane`; when the lane is full it is refused at once with the lane's text,
  // and so it is when it has waited the lane's max_wait in its queue without a thread.
  void add(std::string name, Lane& lane, CommandBody body);
  // A command whose body answers with text it has encoded itself.
  void add_encoded(std::string name, Mode mode, EncodedCommandBody body);
  void add_encoded(std::string name, Lane& lane, EncodedCommandBody body);
  bool has(std::string_view name) const;

  // Runs the named command and calls `done` exactly once, on this thread (immediate commands,
  // unknown names, unreadable arguments) or on a worker (task commands). Exact, case-sensitive
  // name match; an unknown name is rejected with "Command {name} not found", and a framework
  // service the window grant leaves out with "Command {name} not allowed by ACL". `caller`
  // reaches the body as Invocation::caller() and Invocation::scope().
  void invoke(std::string_view name, std::string_view args_json, std::function<void(Reply)> done, Caller caller = {});

  // Blocking form of invoke, for callers on their own thread.
  Reply call(std::string_view name, std::string_view args_json);

 private:
  // Runs a body and turns its outcome into the reply text.
  using Runner = std::function<Reply(Invocation&)>;
  struct Entry {
    Mode mode;
    Lane* lane;  // null: by mode
    Runner run;
  };
  App& app_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace shell
