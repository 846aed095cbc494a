/*
 * Answers POST requests from an HTTP server that runs on its own thread with a pool of workers.
 * Each request is logged and given its reply under one mutex, then waits out the reply's delay,
 * updates the database if the reply counts as a success, and is answered. Tests set replies and
 * read the log through the same mutex, and wait_for() sleeps on a condition variable that each
 * arrival signals. The server holds a reference to Impl, so the destructor stops it and joins its
 * thread before Impl goes away.
 */
#include "support/web_function.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/pg_server.h"

namespace test_support {
namespace {

// The casts matter: tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives a quoted SQL literal with inner quotes doubled, so O'Hara becomes 'O''Hara'. A key that is
// absent, null or not a string gives NULL, which overwrites the column.
std::string sql_text(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return "NULL";
  std::string out = "'";
  for (char c : it->get<std::string>()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<std::string> WebFunction::Arrival::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

struct WebFunction::Impl {
  Kind kind;
  std::string owner_url;
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::string error;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Reply> scripted;
  Reply fallback;
  std::vector<Arrival> arrived;
  // Requests inside handle() now; `max_open` is the highest value this has reached and never
  // falls.
  std::size_t open = 0;
  std::size_t max_open = 0;

  // What a real function would store after a successful answer.
  void write_back(const std::string& request, const Reply& reply) {
    if (owner_url.empty() || reply.status < 200 || reply.status > 299) return;
    // A body that does not parse yields a discarded value, which is not an object, so it ends at
    // the check below without an exception.
    auto req = nlohmann::json::parse(request, nullptr, false);
    auto rep = nlohmann::json::parse(reply.body, nullptr, false);
    if (!req.is_object() || !rep.is_object()) return;
    // Accepts both reply shapes: the record under "body", as in the default enrichment reply, or
    // the reply itself, as in the default validation one.
    const nlohmann::json& record = rep.contains("body") && rep["body"].is_object() ? rep["body"] : rep;
    const std::string status = record.value("status", "");
    std::string sql;
    if (kind == Kind::Enrichment && status == "success" && req.contains("defendant_id")) {
      sql = fmt::format(
          "UPDATE persons SET street = {}, city = {}, state = {}, zip = {}, phone = {}, email = {} WHERE id = {}",
          sql_text(record, "street"), sql_text(record, "city"), sql_text(record, "state"), sql_text(record, "zip"),
          sql_text(record, "phone"), sql_text(record, "email"), req["defendant_id"].get<std::int64_t>());
    } else if (kind == Kind::Validation && req.contains("person_id") && req["person_id"].is_number_integer()) {
      // Any other status still marks the address as validated, but with address_deliverable =
      // false and NULL for the fields the reply lacks.
      const bool deliverable = status == "deliverable" || status == "deliverable_needs_unit";
      sql = fmt::format(
          "UPDATE persons SET validated_street = {}, validated_city = {}, validated_state = {}, validated_zip = {}, "
          "validated_zip4 = {}, address_validated = true, address_deliverable = {} WHERE id = {}",
          sql_text(record, "validated_street"), sql_text(record, "validated_city"),
          sql_text(record, "validated_state"), sql_text(record, "validated_zip"), sql_text(record, "validated_zip4"),
          deliverable, req["person_id"].get<std::int64_t>());
    }
    // Empty when neither case applied, for example an enrichment reply whose status is not
    // "success". The result is dropped, so a failed update does not change the answer.
    if (!sql.empty()) (void)PgServer::exec(owner_url, sql);
  }

  // Runs on the pool's threads, several at once.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(m);
      Arrival a{std::chrono::steady_clock::now(), req.body, {}, ++open};
      for (const auto& [key, value] : req.headers) a.headers.emplace_back(key, value);
      max_open = std::max(max_open, open);
      // Read before the push, so the first request has index 0. With two scripted replies, the
      // third request has index 2 and gets the fallback.
      const std::size_t index = arrived.size();
      arrived.push_back(std::move(a));
      // Copied under the lock, so a later script() or set_default() does not change an answer
      // already chosen.
      reply = index < scripted.size() ? scripted[index] : fallback;
      cv.notify_all();
    }
    // Slept without the lock, so other requests can arrive meanwhile and overlap with this one.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    // Done before the answer is sent, so a caller that has its answer can already read the updated
    // row.
    write_back(req.body, reply);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
    std::lock_guard lock(m);
    --open;
  }
};

WebFunction::Reply WebFunction::success_reply(Kind kind) {
  if (kind == Kind::Enrichment)
    return {200,
            R"({"statusCode":200,"body":{"status":"success","street":"9 Found Rd","city":"Pittsburgh","state":"PA",)"
            R"("zip":"15201","phone":"555-0199","email":"found@example.test"}})"};
  return {200,
          R"({"status":"deliverable","validated_street":"9 FOUND RD","validated_city":"PITTSBURGH",)"
          R"("validated_state":"PA","validated_zip":"15201","validated_zip4":"1234","delivery_point":"99"})"};
}

WebFunction::WebFunction(Kind kind, std::string catalogue_owner_url) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.kind = kind;
  s.owner_url = std::move(catalogue_owner_url);
  s.fallback = success_reply(kind);
  // Up to 16 requests are handled at once, which is also the highest max_open() can report. The
  // server takes ownership of the pool.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.server.Post(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  // Binding before the thread starts makes the port known to url() as soon as the constructor
  // returns.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) {
    s.error = "cannot bind 127.0.0.1";
    return;
  }
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // Waits at most 500 x 2 ms = 1 s for the listening loop to run.
  for (int i = 0; i < 500 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!s.server.is_running()) s.error = "the stand-in did not start";
}

WebFunction::~WebFunction() {
  impl_->server.stop();
  // Not joinable when the bind failed, as no thread was started.
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& WebFunction::error() const { return impl_->error; }
std::string WebFunction::url() const { return fmt::format("http://127.0.0.1:{}/fn", impl_->port); }

// Replaces the whole list but does not restart the index: after three arrivals, the next request
// takes the fourth entry of the new list.
void WebFunction::script(std::vector<Reply> replies) {
  std::lock_guard lock(impl_->m);
  impl_->scripted = std::move(replies);
}

void WebFunction::set_default(Reply reply) {
  std::lock_guard lock(impl_->m);
  impl_->fallback = std::move(reply);
}

std::vector<WebFunction::Arrival> WebFunction::arrivals() const {
  std::lock_guard lock(impl_->m);
  return impl_->arrived;
}

std::size_t WebFunction::count() const {
  std::lock_guard lock(impl_->m);
  return impl_->arrived.size();
}

std::size_t WebFunction::max_open() const {
  std::lock_guard lock(impl_->m);
  return impl_->max_open;
}

// Counts arrivals, not answers, so it can return true while those requests are still in their
// delay. Returns at once if `n` have already arrived, and false if the time runs out first.
bool WebFunction::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->arrived.size() >= n; });
}

}  // namespace test_support
