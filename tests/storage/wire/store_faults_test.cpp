// The S3 client and the hosted provider against a store whose answers the test writes: a store
// that never answers, one that repeats a listing page or never ends it, foreign keys, long error answers,
// answers longer than their call's limit, the process's limit of requests in flight, a change
// on a connection the store closed (also while the change went out), and what goes on the wire
// (content types, paths, endpoints with their default port).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "codec/json.h"
#include "storage/providers/kestrelvane.h"
#include "storage/s3/client.h"
#include "support/scripted_store.h"

namespace {

using storage::providers::HostedStorageProvider;
using test_support::ScriptedStore;
using namespace std::chrono_literals;

std::shared_ptr<storage::s3::Client> client_of(const std::string& endpoint, std::chrono::milliseconds deadline = 0ms) {
  auto c = storage::s3::Client::create({endpoint, "us-east-1", {"id", "secret"}, "kv-bucket", deadline});
  EXPECT_TRUE(c);
  return c ? *c : nullptr;
}

HostedStorageProvider provider_of(const ScriptedStore& store, std::chrono::milliseconds deadline = 0ms) {
  return HostedStorageProvider("kv-bucket", "tenants/t1", client_of(store.endpoint(), deadline));
}

std::string listing(const std::string& inner, bool truncated = false, const std::string& token = "") {
  return ScriptedStore::reply(
      200, fmt::format("<?xml version=\"1.0\"?><ListBucketResult>{}<IsTruncated>{}</IsTruncated>{}</ListBucketResult>",
                       inner, truncated ? "true" : "false",
                       token.empty() ? "" : "<NextContinuationToken>" + token + "</NextContinuationToken>"));
}

TEST(StoreFaults, AStoreThatNeverAnswersEndsEachRequestAtItsDeadline) {
  ScriptedStore stalled([](const auto&) -> std::optional<std::string> { return std::nullopt; });
  auto p = provider_of(stalled, 300ms);
  auto listed = p.list_files("/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().user_message(), "Storage error: request has timed out");
  auto e = p.exists("/exports");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().user_message(), "Storage error: request has timed out");

  // The default deadline applies to clients made without one.
  storage::s3::set_default_deadline(300ms);
  auto head = client_of(stalled.endpoint())->head_object("k");
  storage::s3::set_default_deadline(30s);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, storage::s3::Failure::Kind::Timeout);
}

// A request that changes the store and fails after it was sent, without the store's whole
// answer, may have been carried out: its outcome is unknown. One that never reached the store,
// one the store answered, and a read are not.
TEST(StoreFaults, AChangeThatFailedAfterItWasSentHasAnUnknownOutcome) {
  ScriptedStore stalled([](const auto&) -> std::optional<std::string> { return std::nullopt; });
  ScriptedStore refusing([](const auto&) -> std::optional<std::string> {
    return ScriptedStore::reply(500, "<Error><Code>InternalError</Code></Error>");
  });
  // A loopback port nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  const std::string nowhere = "http://s3.localhost:" + std::to_string(ntohs(a.sin_port));

  using Call = std::function<storage::s3::S3Result<void>(const storage::s3::Client&)>;
  const Call put = [](const auto& c) { return c.put_object("k", std::vector<std::uint8_t>{1, 2}, std::nullopt); };
  const Call copy = [](const auto& c) { return c.copy_object("k", "k2"); };
  const Call remove = [](const auto& c) { return c.delete_object("k"); };
  const Call read = [](const auto& c) -> storage::s3::S3Result<void> {
    if (auto r = c.get_object("k", 1024); !r) return std::unexpected(r.error());
    return {};
  };
  const Call head = [](const auto& c) -> storage::s3::S3Result<void> {
    if (auto r = c.head_object("k"); !r) return std::unexpected(r.error());
    return {};
  };
  using Kind = storage::s3::Failure::Kind;
  struct Case {
    const char* what;
    std::string endpoint;
    Call call;
    Kind kind;
    bool unknown;
  } cases[] = {
      {"an upload past its deadline", stalled.endpoint(), put, Kind::Timeout, true},
      {"a copy past its deadline", stalled.endpoint(), copy, Kind::Timeout, true},
      {"a deletion past its deadline", stalled.endpoint(), remove, Kind::Timeout, true},
      {"a download past its deadline", stalled.endpoint(), read, Kind::Timeout, false},
      {"a HEAD past its deadline", stalled.endpoint(), head, Kind::Timeout, false},
      {"an upload that found no store", nowhere, put, Kind::Dispatch, false},
      {"a deletion that found no store", nowhere, remove, Kind::Dispatch, false},
      {"an upload the store refused", refusing.endpoint(), put, Kind::Service, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.call(*client_of(c.endpoint, 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().outcome_unknown, c.unknown);
    EXPECT_EQ(r.error().summary(), c.kind == Kind::Timeout ? "request has timed out"
                                   : c.kind == Kind::Dispatch ? "dispatch failure"
                                                              : "service error");
  }
  // The provider's error keeps it, with the same text.
  auto p = provider_of(stalled, 300ms);
  auto up = p.upload_file("/a.txt", {1, 2, 3}, "text/plain");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().outcome_unknown);
  EXPECT_EQ(up.error().user_message(), "Storage error: request has timed out");
}

// The store closes a kept-alive connection as the next request arrives on it (its idle
// time-out meeting the request): the transport sends the request again on a new connection,
// its body from the start. When that sending fails, the first may still have been carried out.
TEST(StoreFaults, AChangeOnAConnectionTheStoreClosedIsSentAgainWhole) {
  // Bytes that differ wherever a rewind could land wrongly, more than one read of the body.
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  using Call = std::function<storage::s3::S3Result<void>(const storage::s3::Client&)>;
  const auto put = [](std::string b) -> Call {
    return [b](const auto& c) { return c.put_object("k", std::vector<std::uint8_t>(b.begin(), b.end()), std::nullopt); };
  };
  const Call copy = [](const auto& c) { return c.copy_object("k", "k2"); };
  const Call remove = [](const auto& c) { return c.delete_object("k"); };
  struct Case {
    const char* what;
    Call call;
    std::string method;
    std::string target;
    std::string body;  // as the store must receive it, both times
    int resend_status;  // the store's answer to the second sending
  } cases[] = {
      {"an upload", put(body), "PUT", "/k", body, 200},
      {"a small upload", put("hello"), "PUT", "/k", "hello", 200},
      {"an empty upload", put(""), "PUT", "/k", "", 200},
      {"a copy", copy, "PUT", "/k2", "", 200},
      {"a deletion", remove, "DELETE", "/k", "", 204},
      {"an upload whose second sending the store refused", put(body), "PUT", "/k", body, 500},
      {"a deletion whose second sending the store refused", remove, "DELETE", "/k", "", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> seen = 0;
    ScriptedStore store([&](const test_support::ScriptedRequest&) -> std::optional<test_support::ScriptedReply> {
      switch (++seen) {
        case 1: return ScriptedStore::reply(200, "");
        case 2: return test_support::ScriptedReply::hang_up();
        default:
          return ScriptedStore::reply(c.resend_status,
                                      c.resend_status == 500 ? "<Error><Code>InternalError</Code></Error>" : "");
      }
    });
    auto client = client_of(store.endpoint());
    ASSERT_TRUE(client->head_object("k"));
    auto r = c.call(*client);
    if (c.resend_status < 300) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(r ? "" : r.error().debug(), "ServiceError(HTTP 500 InternalError)");
      EXPECT_TRUE(!r && r.error().outcome_unknown);
    }
    const auto sent = store.requests();
    ASSERT_EQ(sent.size(), 3u);
    // The change went out on the connection the HEAD left open, then on a new one.
    EXPECT_EQ(sent[1].connection, sent[0].connection);
    EXPECT_NE(sent[2].connection, sent[1].connection);
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(sent[i].method, c.method) << i;
      EXPECT_EQ(sent[i].target, c.target) << i;
      EXPECT_TRUE(sent[i].body == c.body) << i << ": " << sent[i].body.size() << " bytes arrived";
    }
  }
}

// The kernel's ceiling of a send buffer (net.ipv4.tcp_wmem).
std::size_t send_buffer_ceiling() {
  std::size_t ceiling = 4 << 20;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    unsigned long lo = 0, mid = 0, hi = 0;
    if (std::fscanf(f, "%lu %lu %lu", &lo, &mid, &hi) == 3) ceiling = std::max<std::size_t>(ceiling, hi);
    std::fclose(f);
  }
  return ceiling;
}

// A body larger than the client's side can hold while the store reads nothing: the client's
// send buffer and the store's unread window, with room to spare.
std::size_t unsendable_body_size() { return send_buffer_ceiling() + (12 << 20); }

// The store closes a kept-alive connection while the next request is still going out on it:
// the transport's sending fails ("Send failure: Broken pipe") before any answer. Such a request
// goes once more on a new connection; one whose answer had begun, or that failed on a new
// connection, is not sent again, and its outcome stays unknown.
TEST(StoreFaults, ARequestWhoseSendingFailedOnAReusedConnectionIsSentAgainOnce) {
  // What the kernels on both sides hold of the upload unread: the client's send buffer and the
  // store's receive buffer. A store that reads past it after its answer went out knows the
  // client came back to its socket since; the transport reads an answer before it sends on.
  const std::size_t held = send_buffer_ceiling() + 2 * ScriptedStore::kCutWindow;
  const std::uint64_t past_held = held + (1 << 20);
  std::string body(std::max(unsendable_body_size(), past_held + held + (4 << 20)), '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  const std::string refusal = "<Error><Code>InternalError</Code></Error>";
  struct Case {
    const char* what;
    bool reused;             // a HEAD first leaves the connection open
    std::string cut_answer;  // sent as the upload's head arrives, before the cut (then read past_held)
    int resend_status;       // the store's answer to a second sending; 0: none expected
    std::string want;        // the failure's debug(); empty: success
  } cases[] = {
      {"an upload cut as it goes out", true, "", 200, ""},
      {"an upload cut as it goes out whose second sending the store refused", true, "", 500,
       "ServiceError(HTTP 500 InternalError)"},
      {"an upload cut on a new connection", false, "", 0, "DispatchFailure(Send failure: Broken pipe)"},
      {"an upload whose answer began before the cut", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
       "DispatchFailure(Send failure: Broken pipe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> puts = 0;
    ScriptedStore store(
        [&](const test_support::ScriptedRequest& r) -> std::optional<test_support::ScriptedReply> {
          if (r.method == "HEAD") return ScriptedStore::reply(200, "");
          return c.resend_status == 500 ? ScriptedStore::reply(500, refusal) : ScriptedStore::reply(200, "");
        },
        [&](const test_support::ScriptedRequest& r) -> std::optional<test_support::ScriptedCut> {
          if (r.method != "PUT" || ++puts != 1) return std::nullopt;
          return test_support::ScriptedCut(c.cut_answer, c.cut_answer.empty() ? 0 : past_held);
        });
    auto client = client_of(store.endpoint());
    if (c.reused) {
      ASSERT_TRUE(client->head_object("k"));
    }
    auto r = client->put_object("k", bytes, std::nullopt);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().debug(), c.want);
      EXPECT_TRUE(r.error().outcome_unknown);
    }
    auto sent = store.requests();
    if (c.reused) sent.erase(sent.begin());
    ASSERT_EQ(sent.size(), c.resend_status ? 2u : 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_TRUE(sent[0].cut);
    if (c.reused) EXPECT_EQ(sent[0].connection, 1);
    if (c.resend_status) {
      EXPECT_NE(sent[1].connection, sent[0].connection);
      EXPECT_EQ(sent[1].method, "PUT");
      EXPECT_EQ(sent[1].target, "/k");
      EXPECT_TRUE(sent[1].body == body) << sent[1].body.size() << " bytes arrived";
    }
  }
}

TEST(StoreFaults, AListingThatRepeatsItsPageStops) {
  // Every page says "more", always with the same token; after 40 requests it gives in.
  int pages = 0;
  ScriptedStore looping([&](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    return listing("<Contents><Key>tenants/t1/a.txt</Key><Size>1</Size></Contents>", ++pages < 40, "same");
  });
  auto p = provider_of(looping);
  auto listed = p.list_files("/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().user_message(), "Storage error: the store repeated a listing page");
  pages = 0;
  auto size = p.get_size("/folder");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().user_message(), "Storage error: the store repeated a listing page");
  EXPECT_LE(looping.requests().size(), 8u);
}

TEST(StoreFaults, AListingThatNeverEndsStopsAtItsBound) {
  // Every page says "more" with a token never sent before (far past the bound it gives in).
  std::atomic<int> pages = 0;
  ScriptedStore endless([&](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    const int n = ++pages;
    return listing(fmt::format("<Contents><Key>tenants/t1/f{}.txt</Key><Size>10</Size></Contents>", n), n % 5000 != 0,
                   fmt::format("token-{}", n));
  });
  auto p = provider_of(endless);
  const auto listings = [&] {
    std::size_t n = 0;
    for (const auto& r : endless.requests()) n += r.target.find("list-type=2") != std::string::npos;
    return n;
  };
  // The README's bound: a listing stops with an error past 1000 pages.
  const std::string bound = "the store's listing is longer than 1000 pages";
  struct Case {
    const char* what;
    std::function<std::optional<core::StorageError>()> run;
    std::string want;  // the error's detail
  } cases[] = {
      {"the file browser's listing", [&] { auto r = p.list_files("/"); return r ? std::nullopt : std::optional(r.error()); },
       bound},
      {"a recount's tally", [&] { auto r = p.tally(""); return r ? std::nullopt : std::optional(r.error()); }, bound},
      {"a folder's size", [&] { auto r = p.get_size("/f"); return r ? std::nullopt : std::optional(r.error()); }, bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = listings();
    auto failed = c.run();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->detail, c.want);
    EXPECT_EQ(listings() - before, 1000u);
  }
}

TEST(StoreFaults, AnyReplyLimitKeepsItsMeaning) {
  // The largest limit a caller can give takes every body, whatever length the store announces.
  ScriptedStore store([](const auto&) -> std::optional<std::string> { return ScriptedStore::reply(200, "hello"); });
  auto body = client_of(store.endpoint())->get_object("tenants/t1/a.txt", std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(body) << body.error().debug();
  EXPECT_EQ(std::string(body->begin(), body->end()), "hello");
}

TEST(StoreFaults, ListingEntriesOutsideTheFolderAreDropped) {
  ScriptedStore store([](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    return listing(
        "<CommonPrefixes><Prefix>tenants/t1/docs/</Prefix></CommonPrefixes>"
        "<CommonPrefixes><Prefix>tenants/t2/secret/</Prefix></CommonPrefixes>"
        "<Contents><Key>tenants/t1/a.txt</Key><Size>3</Size></Contents>"
        "<Contents><Key>tenants/t2/b.txt</Key><Size>4</Size></Contents>"
        "<Contents><Key>other.txt</Key><Size>5</Size></Contents>");
  });
  auto listed = provider_of(store).list_files("/");
  ASSERT_TRUE(listed) << listed.error().detail;
  std::vector<std::string> paths;
  for (const auto& e : *listed) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs", "/a.txt"}));
  EXPECT_EQ(*provider_of(store).get_size("/"), 3);
}

TEST(StoreFaults, LongErrorAnswersAreCut) {
  const std::string huge(200'000, 'm');
  ScriptedStore store([&](const auto&) -> std::optional<std::string> {
    return ScriptedStore::reply(403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>" + huge +
                                         "</Message></Error>");
  });
  auto page = client_of(store.endpoint())->list_objects_v2({"tenants/t1/", "/", std::nullopt, std::nullopt});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, "AccessDenied");
  EXPECT_LT(page.error().message.size(), storage::s3::kErrorBodyLimit);
  EXPECT_TRUE(page.error().message.ends_with(" [cut]"));
  // The command's text names neither the bucket nor the store's message.
  auto listed = provider_of(store).list_files("/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().user_message(), "Storage error: service error");

  const std::string short_message = "<?xml version=\"1.0\"?><Error><Code>X</Code><Message>no</Message></Error>";
  ScriptedStore plain([&](const auto&) -> std::optional<std::string> { return ScriptedStore::reply(403, short_message); });
  auto short_page = client_of(plain.endpoint())->list_objects_v2({"tenants/t1/", "/", std::nullopt, std::nullopt});
  ASSERT_FALSE(short_page);
  EXPECT_EQ(short_page.error().message, "no");
}

// Polls until the store has finished `n` replies; their record.
std::vector<test_support::SentReply> replies_when(const ScriptedStore& store, std::size_t n) {
  for (int i = 0; i < 500 && store.replies().size() < n; ++i) std::this_thread::sleep_for(10ms);
  return store.replies();
}

TEST(StoreFaults, AnswersPastTheirLimitAreStoppedWhileTheyArrive) {
  const std::uint64_t limit = storage::providers::kDownloadLimitBytes;
  const std::string too_large = fmt::format("Storage error: File too large to download: more than {0} bytes (the limit is {0} bytes)", limit);
  const std::string listing_too_large = "Storage error: response error";
  struct Case {
    const char* name;
    bool listing;  // else a download of a file whose HEAD says 10 bytes
    std::string head;
    std::uint64_t filler;
    bool chunked;
    std::string want;
  } cases[] = {
      {"announced length beyond the limit", false, "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n",
       300'000'000, false,
       fmt::format("Storage error: File too large to download: 300000000 bytes (the limit is {} bytes)", limit)},
      {"chunked without a length", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 300'000'000, true,
       too_large},
      {"until the connection closes", false, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 300'000'000, false,
       too_large},
      {"listing page, chunked", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200'000'000, true,
       listing_too_large},
      {"listing page, announced", true, "HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n", 200'000'000, false,
       listing_too_large},
      {"error answer", true,
       "HTTP/1.1 403 X\r\nContent-Length: 200000100\r\n\r\n<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
       "<Message>",
       200'000'000, false, "Storage error: service error"},
  };
  for (const auto& c : cases) {
    ScriptedStore store([&](const test_support::ScriptedRequest& r) -> std::optional<test_support::ScriptedReply> {
      if (r.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      return test_support::ScriptedReply(c.head, c.filler, c.chunked);
    });
    // Time enough for the limit's bytes on any machine: the limit ends these, not the deadline.
    auto p = provider_of(store, 600s);
    std::string got;
    if (c.listing) {
      auto r = p.list_files("/");
      ASSERT_FALSE(r) << c.name;
      got = r.error().user_message();
    } else {
      auto r = p.download_file("/big.bin");
      ASSERT_FALSE(r) << c.name;
      got = r.error().user_message();
    }
    EXPECT_EQ(got, c.want) << c.name;
    // The client hung up long before the store had sent everything.
    const auto sent = replies_when(store, c.listing ? 1 : 2);
    ASSERT_EQ(sent.size(), c.listing ? 1u : 2u) << c.name;
    EXPECT_FALSE(sent.back().whole) << c.name;
    EXPECT_LT(sent.back().bytes, c.filler / 2) << c.name;
  }
}

TEST(StoreFaults, AtMostSoManyRequestsAreInFlightAtOnce) {
  using storage::s3::kRequestsInFlight;
  std::vector<std::future<storage::s3::S3Result<std::optional<std::int64_t>>>> stalled_calls;
  ScriptedStore stalled([](const auto&) -> std::optional<std::string> { return std::nullopt; });
  auto c = client_of(stalled.endpoint(), 20s);
  for (std::size_t i = 0; i < kRequestsInFlight; ++i)
    stalled_calls.push_back(std::async(std::launch::async, [c] { return c->head_object("k"); }));
  for (int i = 0; i < 500 && stalled.requests().size() < kRequestsInFlight; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalled.requests().size(), kRequestsInFlight);

  // Another client, another store: the places are the process's.
  ScriptedStore healthy([](const auto&) -> std::optional<std::string> { return ScriptedStore::reply(200, "x"); });
  const auto started = std::chrono::steady_clock::now();
  auto busy = HostedStorageProvider("kv-bucket", "tenants/t1", client_of(healthy.endpoint())).download_file("/a.txt");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().user_message(), "The storage service is busy; please try again.");
  EXPECT_GE(waited, storage::s3::kGateWait);
  EXPECT_LT(waited, storage::s3::kGateWait + 2s);
  EXPECT_TRUE(healthy.requests().empty());
  EXPECT_EQ(stalled.requests().size(), kRequestsInFlight);
}

TEST(StoreFaults, ContentTypesGoOnTheWireAsSigned) {
  ScriptedStore store([](const auto&) -> std::optional<std::string> { return ScriptedStore::reply(200, ""); });
  auto p = provider_of(store);
  for (const char* bad : {"text/plain\r\nX-Injected: 1", "text/plain\nX-Injected: 1", "a\tb", "a\x7f"}) {
    auto r = p.upload_file("/a.txt", {'x'}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().user_message(), "Storage error: Invalid content type: control characters are not allowed");
  }
  EXPECT_FALSE(client_of(store.endpoint())->put_object("k", {}, std::string("a\r\nb: c")));
  EXPECT_TRUE(store.requests().empty());

  ASSERT_TRUE(p.upload_file("/a.txt", {'x'}, ""));
  ASSERT_TRUE(p.upload_file("/b.txt", {'x'}, "text/csv"));
  const auto sent = store.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string head = sent[i].head;
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string want = i == 0 ? "\r\ncontent-type:" : "\r\ncontent-type: text/csv\r\n";
    EXPECT_NE(head.find(want), std::string::npos) << sent[i].head;
    EXPECT_NE(head.find("signedheaders=content-type;host;"), std::string::npos) << sent[i].head;
  }
}

TEST(StoreFaults, KeysAreSentAsTheyWereSigned) {
  ScriptedStore store([](const auto&) -> std::optional<std::string> { return ScriptedStore::reply(200, "x"); });
  auto c = client_of(store.endpoint());
  for (const char* key : {"tenants/t1/a/../b.txt", "tenants/t1/./c.txt"}) ASSERT_TRUE(c->get_object(key, 16)) << key;
  const auto sent = store.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/tenants/t1/a/../b.txt");
  EXPECT_EQ(sent[1].target, "/tenants/t1/./c.txt");
}

TEST(StoreFaults, DefaultPortsAreLeftOutOfTheSignedHost) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* endpoint;
    const char* host;
  } cases[] = {{"https://example.test:443", "https://kv-bucket.example.test/"},
               {"http://example.test:80/", "http://kv-bucket.example.test/"},
               {"https://example.test:8443", "https://kv-bucket.example.test:8443/"},
               {"http://example.test:443", "http://kv-bucket.example.test:443/"},
               {"https://example.test", "https://kv-bucket.example.test/"}};
  for (const auto& c : cases) {
    auto client = client_of(c.endpoint);
    ASSERT_NE(client, nullptr) << c.endpoint;
    EXPECT_TRUE(client->presign_get("k", 60, now).starts_with(std::string(c.host) + "k?")) << c.endpoint;
  }
}

TEST(StoreFaults, AnEndpointThatCannotTakeTheBucketInFrontIsRefused) {
  // The bucket becomes the first label of the host: an address cannot take it.
  for (const char* endpoint : {"http://127.0.0.1:9000", "https://10.0.0.1", "https://192.168.1.20:443/",
                               "http://[::1]:9000", "https://[2001:db8::1]", "http://2130706433", "http://127.1",
                               "http://0x7f.0.0.1", "ftp://s3.example.test", "https://s3.example.test/bucket",
                               "https://user@s3.example.test", "s3.example.test", "https://"}) {
    auto c = storage::s3::Client::create({endpoint, "us-east-1", {"id", "secret"}, "kv-bucket"});
    ASSERT_FALSE(c) << endpoint;
    EXPECT_EQ(c.error().text, "Invalid SPACES_ENDPOINT") << endpoint;
  }
  for (const char* endpoint : {"https://nyc3.digitaloceanspaces.com", "http://s3.localhost:9000",
                               "https://10.example.test", "https://s3.eu-1.example.test:8443"})
    EXPECT_TRUE(storage::s3::Client::create({endpoint, "us-east-1", {"id", "secret"}, "kv-bucket"})) << endpoint;
}

TEST(StoreFaults, KeyEncodingIsAsciiOnly) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string encoded = storage::s3::uri_encode(all, false);
  std::string kept;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') i += 2;
    else kept.push_back(encoded[i]);
  }
  EXPECT_EQ(kept, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
}

TEST(ByteArrayText, WritesWhatDumpWritesForTheSameNumbers) {
  for (const std::vector<std::uint8_t>& bytes : std::vector<std::vector<std::uint8_t>>{
           {}, {0}, {255}, {0, 9, 10, 99, 100, 199, 200, 255}, std::vector<std::uint8_t>(1000, 7)}) {
    codec::Json tree = codec::Json::array();
    for (auto b : bytes) tree.push_back(b);
    EXPECT_EQ(codec::byte_array_text(bytes), codec::dump(tree));
  }
}

}  // namespace
