// What the process holds while it follows a store's listing: against a store that sends long
// keys page after page without end, the file browser's listing, a folder's size and a folder
// deletion stay under a memory ceiling, one at a time and four at once; a folder is deleted
// page by page, each page's objects before the next page is asked for.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "storage/providers/kestrelvane.h"
#include "storage/s3/client.h"
#include "support/scripted_store.h"

namespace {

using storage::providers::HostedStorageProvider;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;
using test_support::ScriptedStore;

// What a user of the app can afford one listing, or four at once, to take.
constexpr std::int64_t kCeiling = 256 * 1000 * 1000;

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::int64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// Sets the peak resident size to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

HostedStorageProvider provider_of(const ScriptedStore& store) {
  auto c = storage::s3::Client::create({store.endpoint(), "us-east-1", {"id", "secret"}, "kv-bucket"});
  EXPECT_TRUE(c);
  return HostedStorageProvider("kv-bucket", "tenants/t1", *c);
}

// A store whose listing below tenants/t1/big/ sends `per_page` keys of `key_bytes` on every page,
// each page with a new token, and answers every other request with success. Should the process
// grow far past the ceiling while it lists, the listing ends there, so a listing that keeps
// everything cannot take the machine's memory.
class LongKeys {
 public:
  LongKeys(int per_page, std::size_t key_bytes, std::int64_t base)
      : store_([this, per_page, key_bytes, base](const ScriptedRequest& r) -> std::optional<ScriptedReply> {
          if (r.target.find("list-type=2") == std::string::npos)
            return ScriptedStore::reply(r.method == "DELETE" ? 204 : r.method == "HEAD" ? 404 : 200, "");
          const int n = ++pages_;
          const bool more = status_bytes("VmRSS") - base < 2 * kCeiling;
          std::string body = "<?xml version=\"1.0\"?><ListBucketResult>";
          for (int i = 0; i < per_page; ++i) {
            std::string key = fmt::format("tenants/t1/big/p{}-{}-", n, i);
            key.resize(key_bytes, 'k');
            body += "<Contents><Key>" + key + "</Key><Size>7</Size></Contents>";
          }
          body += fmt::format("<IsTruncated>{}</IsTruncated><NextContinuationToken>t{}</NextContinuationToken>"
                              "</ListBucketResult>",
                              more ? "true" : "false", n);
          return ScriptedStore::reply(200, body);
        }) {}

  HostedStorageProvider provider() const { return provider_of(store_); }

 private:
  std::atomic<int> pages_ = 0;
  ScriptedStore store_;
};

struct Keys {
  const char* what;
  int per_page;
  std::size_t key_bytes;
  std::int64_t deletions;  // after which a folder deletion's counter update fails
};
constexpr Keys kKeys[] = {{"1000 keys of 1 KiB a page", 1000, 1024, 3000},
                          {"3 keys of 2 MiB a page", 3, 2 * 1024 * 1024, 10}};

// Each answer of a listing's caller, as the error's text or "" for a success.
struct Listing {
  const char* what;
  std::function<std::string(const HostedStorageProvider&, const Keys&)> run;
};

std::string failure_of(const storage::StorageResult<std::vector<records::StorageEntry>>& r) {
  return r ? "" : r.error().user_message();
}

const Listing kListings[] = {
    {"the file browser's listing",
     [](const HostedStorageProvider& p, const Keys&) { return failure_of(p.list_files("/big")); }},
    // A failed counter update stops the deletion after a few pages.
    {"a folder deletion",
     [](const HostedStorageProvider& p, const Keys& keys) {
       std::int64_t files = 0;
       auto done = p.remove("/big", [&](const storage::Tally& t) -> storage::StorageResult<void> {
         files += t.files;
         if (files >= keys.deletions) return std::unexpected(core::StorageError::api_error("not counted"));
         return {};
       });
       if (!done) return done.error().user_message();
       return done->stopped_by ? done->stopped_by->user_message() : "";
     }},
};

TEST(ListingBounds, AnEndlessListingOfLongKeysStaysUnderTheMemoryCeiling) {
  ASSERT_TRUE(reset_peak());
  for (const auto& keys : kKeys) {
    for (const auto& listing : kListings) {
      for (int at_once : {1, 4}) {
        SCOPED_TRACE(fmt::format("{}, {}, {} at once", keys.what, listing.what, at_once));
        // What earlier cases freed goes back to the system first, so it cannot hide a growth.
        malloc_trim(0);
        const std::int64_t base = status_bytes("VmRSS");
        ASSERT_TRUE(reset_peak());
        LongKeys store(keys.per_page, keys.key_bytes, base);
        const auto p = store.provider();
        std::vector<std::future<std::string>> runs;
        for (int i = 0; i < at_once; ++i)
          runs.push_back(std::async(std::launch::async, [&] { return listing.run(p, keys); }));
        for (auto& r : runs) {
          const auto failed = r.get();
          EXPECT_TRUE(failed.starts_with("Storage error: ")) << "a listing without end answered: " << failed;
        }
        EXPECT_LT(status_bytes("VmHWM") - base, kCeiling);
      }
    }
  }
}

TEST(ListingBounds, AFolderIsDeletedPageByPage) {
  // Three pages of two objects; the requests in the order the store saw them.
  ScriptedStore store([](const ScriptedRequest& r) -> std::optional<ScriptedReply> {
    if (r.method == "DELETE") return ScriptedStore::reply(204, "");
    if (r.target.find("max-keys=1") != std::string::npos)
      return ScriptedStore::reply(200, "<?xml version=\"1.0\"?><ListBucketResult><KeyCount>1</KeyCount><Contents>"
                                       "<Key>tenants/t1/d/a0</Key><Size>1</Size></Contents>"
                                       "<IsTruncated>true</IsTruncated></ListBucketResult>");
    const auto token = r.target.find("continuation-token=");
    const int page = token == std::string::npos ? 0 : r.target[token + 20] - '0';
    return ScriptedStore::reply(
        200, fmt::format("<?xml version=\"1.0\"?><ListBucketResult>"
                         "<Contents><Key>tenants/t1/d/a{0}</Key><Size>1</Size></Contents>"
                         "<Contents><Key>tenants/t1/d/b{0}</Key><Size>2</Size></Contents>"
                         "<IsTruncated>{1}</IsTruncated><NextContinuationToken>t{2}</NextContinuationToken>"
                         "</ListBucketResult>",
                         page, page < 2 ? "true" : "false", page + 1));
  });
  auto done = provider_of(store).remove("/d", nullptr);
  ASSERT_TRUE(done) << done.error().user_message();
  EXPECT_FALSE(done->stopped_by);
  EXPECT_EQ(done->files, 6);
  EXPECT_EQ(done->bytes, 9);
  std::vector<std::string> seen;
  for (const auto& r : store.requests()) {
    if (r.target.find("max-keys=1") != std::string::npos) continue;
    const auto token = r.target.find("continuation-token=");
    seen.push_back(r.method == "DELETE"            ? r.target
                   : token == std::string::npos ? "list"
                                                : "list " + r.target.substr(token + 19, 2));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"list", "/tenants/t1/d/a0", "/tenants/t1/d/b0", "list t1",
                                            "/tenants/t1/d/a1", "/tenants/t1/d/b1", "list t2", "/tenants/t1/d/a2",
                                            "/tenants/t1/d/b2"}));
}

}  // namespace
