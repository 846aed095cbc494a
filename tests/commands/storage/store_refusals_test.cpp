// The file browser's commands against a store that refuses, fails or cannot be reached: a folder
// deletion that cannot list deletes nothing, a size the store would not tell is recounted, and
// every command answers one sentence for a busy store and one for a store out of reach, a
// refusal answers one sentence and logs the store's status and code once, and an endpoint given
// as an address is refused before anything is sent and logged once.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/errors.h"
#include "fixture.h"
#include "support/scripted_store.h"
#include "support/invoke.h"

namespace {

using namespace std::chrono_literals;
using storage_fixture::counted;
using storage_fixture::stored;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;
using test_support::ScriptedStore;
using Figures = std::pair<std::int64_t, std::int64_t>;
using Handler = ScriptedStore::Handler;

// The decoded prefix of a listing request; none for any other request.
std::optional<std::string> listed_prefix(const ScriptedRequest& r) {
  // Both outcomes matter to the handlers: none means some other kind of request, while an empty
  // string is a listing without a prefix and still tests as true in `if (listed_prefix(r))`.
  if (r.target.find("list-type=2") == std::string::npos) return std::nullopt;
  auto at = r.target.find("prefix=");
  if (at == std::string::npos) return std::string();
  // The 7 is the length of "prefix=". Without a following '&', find gives npos and substr keeps
  // the rest, so "prefix=a%2Fb%2F&max-keys=1" is cut to "a%2Fb%2F" and decodes to "a/b/".
  std::string_view v = std::string_view(r.target).substr(at + 7);
  v = v.substr(0, v.find('&'));
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A '%' is decoded only when two characters follow it; nearer the end it is copied as it
    // stands. "%2F" becomes the byte 0x2F, '/', and the extra step of 2 skips its digits. Text
    // that is not hexadecimal makes std::stoi throw.
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// A listing page; with `next`, one of several, continued with that token.
std::string listing(const std::vector<std::pair<std::string, int>>& objects, const std::string& next = "") {
  // Keys and the token go into the XML unescaped, so callers must pass text without '&' or '<'.
  std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult>)";
  body += next.empty() ? "<IsTruncated>false</IsTruncated>"
                       : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>";
  // KeyCount covers this page alone, not the pages that a token leads on to.
  body += fmt::format("<KeyCount>{}</KeyCount>", objects.size());
  for (const auto& [key, size] : objects)
    body += fmt::format("<Contents><Key>{}</Key><Size>{}</Size><LastModified>2025-01-31T09:15:00.000Z</LastModified>"
                        "</Contents>",
                        key, size);
  return ScriptedStore::reply(200, body + "</ListBucketResult>", "Content-Type: application/xml\r\n");
}

// The "[storage]" lines of a log by the command each names ("(none)" for a line naming none).
std::map<std::string, int> storage_lines(const std::string& log) {
  // The whole line has to match, with some text after the colon: "[storage] storage_delete: x"
  // counts for storage_delete, while "[storage] storage_delete:" counts as "(none)".
  static const std::regex named(R"(^\[storage\] (storage_[a-z_]+|export_[a-z_]+): .+)");
  std::map<std::string, int> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[storage]")) continue;
    std::smatch m;
    // Lines naming no command are kept under a key of their own, so that comparing the whole map
    // also fails on a stray or doubled storage line.
    ++out[std::regex_match(line, m, named) ? m[1].str() : "(none)"];
  }
  return out;
}

// The throttling answer of an S3 store. The tests expect core::kStoreBusy for it, where a plain
// 500 gives "Storage error: service error".
const std::string kSlowDown = ScriptedStore::reply(
    503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
    "Content-Type: application/xml\r\n");

// A command and its arguments as JSON text. The name also serves as the key when answers and log
// lines are compared.
struct Command {
  const char* name;
  std::string args;
};

// Every command that reaches the store, with the folder the listing shows.
std::vector<Command> store_commands(const std::string& listed) {
  // `listed` is spliced into the JSON as it is, so it must need no escaping. File contents are
  // arrays of byte values: 97,44,98 is the text "a,b".
  return {
      {"storage_list_files", R"({"path":")" + listed + R"("})"},
      {"storage_upload_file", R"({"path":"/uploads/b.txt","data":[1,2,3],"contentType":"text/plain"})"},
      {"storage_download_file", R"({"path":"/uploads/a.txt"})"},
      {"storage_delete", R"({"path":"/uploads/a.txt"})"},
      {"storage_move", R"({"oldPath":"/uploads/a.txt","newPath":"/documents/a.txt"})"},
      {"storage_rename", R"({"oldPath":"/uploads/a.txt","newName":"c.txt"})"},
      {"storage_create_folder", R"({"path":"/uploads/new"})"},
      {"storage_enable", "{}"},
      {"storage_export_leads", R"({"filename":"a.csv","data":[97,44,98],"contentType":"text/csv"})"},
  };
}

// Lets a test point the commands at a store of its own through the environment and shorten the
// request deadline. Both settings are process-wide and outlive the test, which is why TearDown
// puts them back.
class StoreRefusals : public storage_fixture::StorageCommands {
 protected:
  void TearDown() override {
    // Done before the base class tears down, because a test may end with SPACES_ENDPOINT still
    // naming a scripted store that was destroyed with the test's body.
    s3_fixture::server()->export_settings();
    storage::s3::set_default_deadline(30s);
    StorageCommands::TearDown();
  }
  // Replaces the value for the whole process. It stays until the next use() or until the shared
  // test server exports its settings again.
  void use(const std::string& endpoint) { ::setenv("SPACES_ENDPOINT", endpoint.c_str(), 1); }
  std::string area() const { return "tenants/" + tenant + "/"; }
  // The address of a store that no longer listens.
  static std::string closed_endpoint() {
    // The store lives only for this call. Its address is copied into the result before the
    // destructor runs, so the caller gets an address that was in use a moment ago.
    ScriptedStore gone([](const ScriptedRequest&) -> std::optional<ScriptedReply> { return std::nullopt; });
    return gone.endpoint();
  }
  static std::size_t deletes(const ScriptedStore& store) {
    std::size_t n = 0;
    // Counts the DELETE requests that arrived, whatever they were answered: a refused one counts
    // too.
    for (const auto& r : store.requests()) n += r.method == "DELETE";
    return n;
  }
};

// Real files are uploaded to the shared test store, then the deletion is run against scripted
// stores on which only the listing goes wrong. The proof is threefold: the error text, no DELETE
// received, and unchanged files and counters.
TEST_F(StoreRefusals, AFolderDeleteThatCannotListDeletesNothing) {
  enable();
  for (const char* name : {"a", "b", "c"}) upload(fmt::format("/uploads/docs/{}.txt", name), "0123456789");
  const auto before = stored(tenant);
  // Three files of ten bytes: 30 bytes in 3 files. The checks after the failures compare with this
  // baseline.
  ASSERT_EQ(before, (Figures{30, 3}));
  ASSERT_EQ(counted(tenant), before);

  // `list_reply` is a function so that a case can also return none, which leaves the request
  // unanswered until the client's deadline ends it.
  struct Case {
    const char* what;
    std::function<std::optional<ScriptedReply>()> list_reply;
    std::string_view expected;
  } cases[] = {
      {"listing answered 500", [] { return ScriptedStore::reply(500, ""); }, "Storage error: service error"},
      {"listing refused with 503", [] { return kSlowDown; }, core::kStoreBusy},
      {"listing unreadable", [] { return ScriptedStore::reply(200, "<nonsense/>"); }, "Storage error: response error"},
      {"listing never answered", [] { return std::nullopt; }, "Storage error: request has timed out"},
  };
  // The unanswered case lasts as long as the deadline for each path tried, so the deadline is cut
  // to half a second.
  storage::s3::set_default_deadline(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything but the listing works: HEAD reports no object at the path itself, and a DELETE
    // would be answered 204. A deletion that went on without its listing would therefore show up
    // in the count.
    ScriptedStore store([&](const ScriptedRequest& r) -> std::optional<ScriptedReply> {
      if (listed_prefix(r)) return c.list_reply();
      if (r.method == "HEAD") return ScriptedStore::reply(404, "");
      return ScriptedStore::reply(204, "");
    });
    use(store.endpoint());
    // The path with and without its leading slash has to end the same way.
    for (const char* path : {"/uploads/docs", "uploads/docs"}) {
      EXPECT_EQ(error("storage_delete", path_arg(path)), c.expected) << path;
      EXPECT_EQ(deletes(store), 0u) << path;
    }
  }
  use(closed_endpoint());
  EXPECT_EQ(error("storage_delete", path_arg("/uploads/docs")), core::kStoreUnreachable);

  // The scripted stores hold no files. The comparison and the final deletion need the shared test
  // store, where the three files were uploaded.
  s3_fixture::server()->export_settings();
  EXPECT_EQ(stored(tenant), before);
  EXPECT_EQ(counted(tenant), before);
  // The store back: the folder goes with its files.
  ok("storage_delete", path_arg("/uploads/docs"));
  EXPECT_EQ(stored(tenant), (Figures{0, 0}));
  EXPECT_EQ(counted(tenant), (Figures{0, 0}));
}

// The scripted store serves a folder in two pages and goes wrong at the second, either at its
// listing or at the deletion of its objects. By then the first page is gone, so the answer must
// say so, the counters must drop by that page, and one line must be logged.
TEST_F(StoreRefusals, AFolderDeleteStoppedAfterItsFirstPageSaysPartOfTheFolderWasDeleted) {
  enable();
  const std::string folder = area() + "uploads/docs/";
  std::vector<std::pair<std::string, int>> first, second;
  // Each page holds three objects of ten bytes. The names differ in 'a' and 'b' so that the
  // handler can tell from a DELETE which page its object came from.
  for (int i = 0; i < 3; ++i) first.emplace_back(fmt::format("{}a{}.txt", folder, i), 10);
  for (int i = 0; i < 3; ++i) second.emplace_back(fmt::format("{}b{}.txt", folder, i), 10);
  const std::string part = "Part of the folder was deleted before the deletion stopped: ";
  struct Case {
    const char* what;
    std::function<std::optional<ScriptedReply>()> second_page;
    int delete_status;  // to the DELETEs of the second page's objects
    std::string expected;
    std::size_t deletes;
  } cases[] = {
      {"second page answered 500", [] { return ScriptedStore::reply(500, ""); }, 204,
       part + "Storage error: service error", 3},
      {"second page refused with 503", [] { return kSlowDown; }, 204, part + std::string(core::kStoreBusy), 3},
      {"second page never answered", [] { return std::nullopt; }, 204,
       part + "Storage error: request has timed out", 3},
      {"a delete of the second page answered 500", [&] { return listing(second); }, 500,
       part + "Storage error: service error", 4},
  };
  storage::s3::set_default_deadline(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of the tests matters: the narrower listing requests are picked out first, and what
    // remains is either the first page or its continuation.
    ScriptedStore store([&](const ScriptedRequest& r) -> std::optional<ScriptedReply> {
      if (auto prefix = listed_prefix(r)) {
        if (*prefix != folder) return listing({});
        // A listing limited to one key gets one object and no token, so that it does not pass for
        // the folder's first page.
        if (r.target.find("max-keys=1") != std::string::npos) return listing({first.front()});
        // The first page carries the token "page2". A request that brings a token back is for the
        // second page and gets the reply of the case.
        if (r.target.find("continuation-token=") == std::string::npos) return listing(first, "page2");
        return c.second_page();
      }
      if (r.method == "HEAD") return ScriptedStore::reply(404, "");
      if (r.method == "DELETE" && r.target.find("docs/b") != std::string::npos)
        return ScriptedStore::reply(c.delete_status, "");
      return ScriptedStore::reply(204, "");
    });
    use(store.endpoint());
    // Set afresh for each case, since the one before has lowered them. Less the first page's 30
    // bytes and 3 files, 1000 and 10 become 970 and 7.
    users_fixture::exec("UPDATE storage_usage SET used_bytes = 1000, file_count = 10 WHERE tenant_id = $1",
                        db::pg::Params().add(tenant));
    // The capture spans only the command, so the lines counted below are its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(error("storage_delete", path_arg("/uploads/docs")), c.expected);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(deletes(store), c.deletes);
    // The first page's files left the counters.
    EXPECT_EQ(counted(tenant), (Figures{970, 7}));
    EXPECT_EQ(storage_lines(log), (std::map<std::string, int>{{"storage_delete", 1}})) << log;
  }
}

// The recount runs on the store lane after the command has answered: the area's listing is
// held until then.
TEST_F(StoreRefusals, ASizeTheStoreWouldNotTellIsRecountedAfterTheAnswer) {
  enable();
  // The counters start from a real upload of 1000 bytes. The listing below describes other
  // contents, so a recount cannot be mistaken for the old figures.
  upload("/uploads/a.txt", std::string(1000, 'a'));
  ASSERT_EQ(counted(tenant), (Figures{1000, 1}));

  // What the store holds afterwards, as its listing of the whole area says.
  const std::vector<std::pair<std::string, int>> held = {
      {area() + "uploads/", 0}, {area() + "uploads/x.bin", 4321}, {area() + "uploads/y.bin", 99}};
  // Shared by the test and the store's handler. They are declared before the store so that they
  // are destroyed after it, when no handler can use them any more.
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  ScriptedStore store([&](const ScriptedRequest& r) -> std::optional<ScriptedReply> {
    if (auto prefix = listed_prefix(r)) {
      // Only the listing of the whole area is held back. Other listings are answered at once, so
      // the command is not delayed by a request of its own.
      if (*prefix != area()) return listing({});
      std::unique_lock lock(m);
      // The limit is longer than the 30 seconds the test allows the command, so a command that
      // waits for this listing is noticed first. It also lets the handler end if the flag is never
      // set.
      cv.wait_for(lock, 60s, [&] { return answered; });
      return listing(held);
    }
    // The size is asked with HEAD, and that fails, while the upload or deletion itself succeeds.
    // The change in bytes is then unknown and the counters can only be put right by counting anew.
    if (r.method == "HEAD") return ScriptedStore::reply(500, "");
    return ScriptedStore::reply(r.method == "DELETE" ? 204 : 200, "");
  });
  use(store.endpoint());
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"storage_delete", R"({"path":"/uploads/a.txt"})"},
      {"storage_upload_file", R"({"path":"/uploads/a.txt","data":[1,2,3],"contentType":"text/plain"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Back to 1000 and 1 for each command; otherwise the second case would find the figures left
    // by the first recount and pass without one.
    users_fixture::exec("UPDATE storage_usage SET used_bytes = 1000, file_count = 1 WHERE tenant_id = $1",
                        db::pg::Params().add(tenant));
    {
      std::lock_guard lock(m);
      answered = false;
    }
    // Run on another thread so that the test can stop waiting for it. The lambda refers to `c`,
    // which is valid because get() is called within the same turn of the loop.
    auto call = std::async(std::launch::async, [&] { return d.call(c.command, c.args); });
    // Only noted here: the listing has to be released before the outcome is judged, or call.get()
    // could wait on a command that itself waits for the listing.
    const bool in_time = call.wait_for(30s) == std::future_status::ready;
    {
      std::lock_guard lock(m);
      answered = true;
      cv.notify_all();
    }
    EXPECT_TRUE(in_time) << "the command waited for the recount's listing";
    auto r = call.get();
    EXPECT_TRUE(r.ok) << r.body;
    // The recount has no end the test could wait on, so the counters are polled for up to 500
    // times 10 ms, about five seconds. The figures are 0 + 4321 + 99 = 4420 bytes in 2 files: the
    // folder marker "uploads/" is not counted as a file.
    for (int i = 0; i < 500 && counted(tenant) != Figures{4420, 2}; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(counted(tenant), (Figures{4420, 2}));
  }
}

TEST_F(StoreRefusals, EveryCommandAnswersOneSentenceForARefusingStore) {
  enable();
  upload("/uploads/a.txt", "abc");
  const std::vector<Command> commands = store_commands("/documents");
  // All commands at once; each error text by command.
  auto run_all = [&] {
    // Replies are stored in the order of `commands`, so index i names the command that a reply
    // belongs to.
    std::vector<std::future<shell::Reply>> replies;
    for (const auto& c : commands) replies.push_back(test_support::invoke(d, c.name, c.args));
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      auto r = replies[i].get();
      // An error's body is a JSON string and is decoded to plain text. A success gets a marker
      // that equals no expected sentence, so the failed comparison shows which command went
      // through.
      out[commands[i].name] = r.ok ? "(succeeded)" : codec::Json::parse(r.body).get<std::string>();
    }
    return out;
  };
  // The expected map: the same sentence for every command, compared with the result of run_all in
  // one step.
  auto all = [&](std::string_view text) {
    std::map<std::string, std::string> out;
    for (const auto& c : commands) out[c.name] = std::string(text);
    return out;
  };

  {
    SCOPED_TRACE("the store answers 503 SlowDown");
    ScriptedStore store([](const ScriptedRequest&) -> std::optional<ScriptedReply> { return kSlowDown; });
    use(store.endpoint());
    EXPECT_EQ(run_all(), all(core::kStoreBusy));
  }
  std::map<std::string, int> each_once;
  for (const auto& c : commands) each_once[c.name] = 1;
  const std::pair<const char*, std::string> out_of_reach[] = {
      {"nothing listens at the store's address", closed_endpoint()},
      {"the store's name does not resolve", "http://s3.nowhere.invalid"},
  };
  for (const auto& [what, endpoint] : out_of_reach) {
    SCOPED_TRACE(what);
    use(endpoint);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_all(), all(core::kStoreUnreachable));
    std::string log = testing::internal::GetCapturedStderr();
    // One line for each command, naming it; none names the store's host.
    EXPECT_EQ(storage_lines(log), each_once) << log;
    std::string host = endpoint.substr(endpoint.find("//") + 2);
    host = host.substr(0, host.find(':'));
    // Lowered so that the host is found in whatever case it was logged. The cast parameter type
    // keeps std::tolower from being given a negative value.
    std::transform(log.begin(), log.end(), log.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(log.find(host), std::string::npos) << host << " in " << log;
  }
  {
    SCOPED_TRACE("the client's places are all taken by a stalled store");
    s3_fixture::server()->export_settings();
    // Held by pointer so that it can be destroyed in the middle of the block, while the client and
    // the waiting requests still exist.
    auto stalled = std::make_unique<ScriptedStore>(
        [](const ScriptedRequest&) -> std::optional<ScriptedReply> { return std::nullopt; });
    // A client apart from the commands' own, with a deadline of 60 seconds so that its requests
    // stay open while the commands run. The commands use the working shared store and still find
    // no place, so the limit spans clients.
    auto client = storage::s3::Client::create({stalled->endpoint(), test_support::S3Server::kRegion,
                                               {test_support::S3Server::kAccessId, test_support::S3Server::kSecret},
                                               test_support::S3Server::kBucket, 60s});
    ASSERT_TRUE(client);
    std::vector<std::future<bool>> holders;
    for (std::size_t i = 0; i < storage::s3::kRequestsInFlight; ++i)
      holders.push_back(std::async(std::launch::async, [&] { return (*client)->head_object("held").has_value(); }));
    // The commands may start only once all the places are taken; one still free would let some of
    // them through. Requests that have arrived at the store prove it, polled for about five
    // seconds.
    for (int i = 0; i < 500 && stalled->requests().size() < storage::s3::kRequestsInFlight; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stalled->requests().size(), storage::s3::kRequestsInFlight);
    EXPECT_EQ(run_all(), all(core::kStoreBusy));
    // Destroying the store ends the open requests, so the holders return now instead of waiting
    // out their deadline, and none of them has a result.
    stalled.reset();
    for (auto& h : holders) EXPECT_FALSE(h.get());
  }
  // The store back: the same calls go through.
  s3_fixture::server()->export_settings();
  ok("storage_list_files", R"({"path":"/uploads"})");
  // This also shows that the refused moves and renames left the file alone: it is still under its
  // first name.
  ok("storage_rename", R"({"oldPath":"/uploads/a.txt","newName":"c.txt"})");
}

TEST_F(StoreRefusals, ARefusalAnswersOneSentenceAndLogsTheStoresStatusOnce) {
  enable();
  upload("/uploads/a.txt", "abc");
  // The 404 is about the bucket and must not pass for a missing file: it gets the same sentence as
  // the other two.
  struct Refusal {
    int status;
    const char* code;
  } refusals[] = {{403, "AccessDenied"}, {404, "NoSuchBucket"}, {500, "InternalError"}};
  const std::vector<Command> commands = store_commands("/");
  for (const auto& refusal : refusals) {
    // The message names the bucket, but the answer has to be the fixed sentence, without any of
    // the store's own words.
    const std::string body = fmt::format("<?xml version=\"1.0\"?><Error><Code>{}</Code><Message>bucket {} says no"
                                         "</Message></Error>",
                                         refusal.code, test_support::S3Server::kBucket);
    ScriptedStore store([&](const ScriptedRequest&) -> std::optional<ScriptedReply> {
      return ScriptedStore::reply(refusal.status, body, "Content-Type: application/xml\r\n");
    });
    use(store.endpoint());
    // One command at a time, unlike the test above, so that each captured log belongs to a single
    // command.
    for (const auto& c : commands) {
      SCOPED_TRACE(fmt::format("{} {}: {}", refusal.status, refusal.code, c.name));
      testing::internal::CaptureStderr();
      const auto answered = error(c.name, c.args);
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(answered, "Storage error: service error");
      // One line with the store's status and its code (which an answer to a HEAD, having no
      // body, cannot carry), and never the secret.
      const std::regex said(fmt::format("HTTP {} ({}|unknown)", refusal.status, refusal.code));
      EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), said), std::sregex_iterator()), 1) << log;
      EXPECT_EQ(log.find(test_support::S3Server::kSecret), std::string::npos) << log;
      EXPECT_EQ(storage_lines(log), (std::map<std::string, int>{{c.name, 1}})) << log;
    }
  }
}

TEST_F(StoreRefusals, AnEndpointGivenAsAnAddressIsRefusedByEveryCommand) {
  enable();
  upload("/uploads/a.txt", "abc");
  // A store that would take every request, reached by its address: the bucket cannot go in
  // front of an address, so nothing is sent and no link is made.
  ScriptedStore store([](const ScriptedRequest&) -> std::optional<ScriptedReply> {
    return ScriptedStore::reply(200, "");
  });
  // The port is that of a store that is listening, so a request sent in spite of the refusal would
  // arrive and be recorded.
  use(fmt::format("http://127.0.0.1:{}", store.port()));
  auto commands = store_commands("/uploads");
  // Added here because it has to fail as well, though it is not among the commands that reach the
  // store.
  commands.push_back({"storage_get_download_url", R"({"path":"/uploads/a.txt"})"});
  for (const auto& c : commands) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(error(c.name, c.args), "Configuration error: Invalid SPACES_ENDPOINT") << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    // One line, as for any other refusal, that never names the store's address.
    EXPECT_EQ(storage_lines(log), (std::map<std::string, int>{{c.name, 1}})) << log;
    EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::to_string(store.port())), std::string::npos) << log;
  }
  // Checked once at the end, with the store alive throughout: it covers every command above.
  EXPECT_TRUE(store.requests().empty());
}

}  // namespace
