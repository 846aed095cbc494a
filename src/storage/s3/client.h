// A small client of an S3-API object store over libcurl: ListObjectsV2, HeadObject, GetObject,
// PutObject, CopyObject and DeleteObject signed with Signature Version 4, and presigned GET
// links. Buckets are addressed in the virtual-hosted style ({bucket}.{endpoint host}). Replies
// are read with libxml2. A Client is immutable once made and safe to share between threads;
// each request runs on a connection handle of its own (idle handles are kept for reuse). At
// most kRequestsInFlight requests of all clients of the process run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/s3/sigv4.h"

namespace storage::s3 {

struct ClientConfig {
  std::string endpoint;  // "https://host[:port]"; plain http is accepted for local stores
  std::string region;
  Credentials credentials;
  std::string bucket;
  // Overall limit of one request; zero takes default_deadline(). An upload gets one second
  // more for every kUploadBytesPerSecond of its body.
  std::chrono::milliseconds deadline{0};
};

inline constexpr std::size_t kUploadBytesPerSecond = 256 * 1024;
// At most this much of a store's error answer is read; a longer message ends in " [cut]".
inline constexpr std::size_t kErrorBodyLimit = 4096;
// The largest successful answer of a call other than get_object (a listing page, a copy
// result); the transfer stops once the body passes it.
inline constexpr std::size_t kReplyLimit = 8 * 1024 * 1024;
// Store requests of the whole process in flight at once; one that finds them all taken waits
// up to kGateWait for a free one and then fails as Busy, so a stalled store holds at most this
// many threads of the process.
inline constexpr std::size_t kRequestsInFlight = 6;
// A listing followed through its continuation tokens stops, as a Listing failure, past
// kListPages pages, kListObjects objects or kListTime spent waiting for its pages (each
// request also within its own deadline; the time its caller spends on a page is not counted).
inline constexpr std::size_t kListPages = 1000;
inline constexpr std::size_t kListObjects = 1'000'000;
inline constexpr std::chrono::seconds kListTime{120};
inline constexpr std::chrono::milliseconds kGateWait{2000};

// A byte below 0x20 or DEL: never allowed in a header value or an endpoint.
bool has_control_characters(std::string_view s);

// 30 s unless changed (tests shorten it); applies to clients made afterwards.
std::chrono::milliseconds default_deadline();
void set_default_deadline(std::chrono::milliseconds deadline);

// A failed request, by kind; for an answer of the store also its status, code and message.
// Never carries the secret key.
struct Failure {
  // Listing: a listing that cannot be followed to its end (its detail says why).
  enum class Kind { Construction, Timeout, Dispatch, Response, Service, Busy, Listing };
  Kind kind = Kind::Service;
  long http_status = 0;
  std::string code;     // the store's error code, empty when it gave none
  std::string message;  // the store's error message, empty when it gave none
  std::string detail;   // the transport's text for the other kinds
  // A successful answer whose body passed its call's limit (a Response failure; the transfer
  // was stopped there), with the length the store announced when it announced one.
  bool too_large = false;
  std::optional<std::int64_t> announced_length;
  // A request that changes the store (PUT, DELETE) that failed after it was sent, without the
  // store's whole answer (a time-out, a connection lost), or that failed after it was sent
  // again (its reused connection died unanswered, or failed the sending before any answer):
  // the change may have been made.
  bool outcome_unknown = false;

  // "failed to construct request", "request has timed out", "dispatch failure",
  // "response error", "service error", "The storage service is busy; please try again.", or
  // for a Listing failure its detail.
  std::string summary() const;
  // "ConstructionFailure(...)", "TimeoutError(...)", "DispatchFailure(...)", "ResponseError(...)",
  // "Busy(...)", for the store's answer "ServiceError(HTTP 403 AccessDenied)", for a Listing
  // failure its detail.
  std::string debug() const;
  bool is_no_such_key() const { return kind == Kind::Service && (code == "NoSuchKey" || http_status == 404); }
};

template <class T>
using S3Result = std::expected<T, Failure>;

struct ObjectInfo {
  std::string key;
  std::optional<std::int64_t> size;
  std::optional<std::string> last_modified;  // as the store wrote it
};

struct ListRequest {
  std::string prefix;
  std::optional<std::string> delimiter;
  std::optional<int> max_keys;
  std::optional<std::string> continuation_token;
};

struct ListPage {
  std::vector<std::string> common_prefixes;
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::optional<std::string> next_token;
  std::optional<std::int64_t> key_count;
};

class Client {
 public:
  // Checks the endpoint's form (a default port is dropped); sends nothing. Failure:
  // "Invalid SPACES_ENDPOINT", also for a host given as an IP address, which cannot take the
  // bucket in front of it.
  static kv::Result<std::shared_ptr<Client>> create(ClientConfig config);
  ~Client();

  S3Result<ListPage> list_objects_v2(const ListRequest& request) const;
  // Every page of the listing from `request` on, each given to `on_page` as it arrives and
  // then dropped; `on_page` answering false ends the listing there, as a success. Stops at the
  // first failure; past the kList bounds, or when the store sends a token it already sent
  // ("the store repeated a listing page"), with a Listing failure.
  S3Result<void> list_pages(ListRequest request, const std::function<bool(ListPage&)>& on_page) const;
  // The content length of the object at `key`.
  S3Result<std::optional<std::int64_t>> head_object(std::string_view key) const;
  // The whole body, of at most `max_bytes`: a longer one is stopped while it arrives and
  // answered as a too_large failure. A transfer broken after the answer began is a Response
  // failure with detail "streaming error".
  S3Result<std::vector<std::uint8_t>> get_object(std::string_view key, std::size_t max_bytes) const;
  // A content type holding a control character is refused before anything is sent.
  S3Result<void> put_object(std::string_view key, std::span<const std::uint8_t> body,
                            const std::optional<std::string>& content_type) const;
  S3Result<void> copy_object(std::string_view source_key, std::string_view target_key) const;
  S3Result<void> delete_object(std::string_view key) const;

  // A complete presigned GET link of `key`, valid `expires_secs` from `now`.
  std::string presign_get(std::string_view key, std::uint64_t expires_secs, TimePoint now) const;

  const std::string& bucket() const { return config_.bucket; }

  struct Handles;

 private:
  explicit Client(ClientConfig config);
  struct Call;
  // The request, watched as a write (core/write_watch.h) when it changes the store.
  S3Result<long> perform(Call& call) const;
  S3Result<long> perform_unwatched(Call& call) const;
  S3Result<ListPage> list_page(const ListRequest& request, std::chrono::milliseconds deadline) const;

  ClientConfig config_;
  std::string scheme_;
  std::string host_;  // "{bucket}.{endpoint host}[:port]"
  std::unique_ptr<Handles> handles_;
};

}  // namespace storage::s3
