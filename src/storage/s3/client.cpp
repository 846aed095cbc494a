#include "storage/s3/client.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <semaphore>
#include <unordered_set>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/write_watch.h"
#include "core/unicode.h"
#include "net/curl_tls.h"

namespace storage::s3 {

namespace {
std::atomic<std::int64_t> g_default_deadline_ms{30'000};
std::counting_semaphore<kRequestsInFlight> g_in_flight{kRequestsInFlight};

// One of the process's kRequestsInFlight places, held until destroyed.
struct InFlight {
  bool held = g_in_flight.try_acquire_for(kGateWait);
  ~InFlight() {
    if (held) g_in_flight.release();
  }
};
}  // namespace

bool has_control_characters(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::chrono::milliseconds default_deadline() { return std::chrono::milliseconds(g_default_deadline_ms.load()); }
void set_default_deadline(std::chrono::milliseconds deadline) { g_default_deadline_ms = deadline.count(); }

struct Client::Handles {
  std::mutex m;
  std::vector<CURL*> idle;
  ~Handles() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

struct Client::Call {
  std::string method;  // GET, HEAD, PUT, DELETE
  std::string key;     // raw object key; empty for bucket requests
  Pairs query;
  Pairs headers;       // signed extra headers
  std::span<const std::uint8_t> body;
  std::size_t limit = kReplyLimit;  // of a successful answer's body
  std::chrono::milliseconds deadline{0};  // zero: the client's
  std::vector<std::uint8_t> response;
  std::optional<std::int64_t> content_length;
  bool answer_started = false;
  std::size_t sent = 0;
};

namespace {

// ---- XML replies -------------------------------------------------------------------------

struct XmlDoc {
  xmlDocPtr doc = nullptr;
  ~XmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
};

bool named(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string text_of(xmlNodePtr n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = c ? reinterpret_cast<const char*>(c) : "";
  if (c) xmlFree(c);
  return out;
}

xmlNodePtr child(xmlNodePtr n, const char* name) {
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (named(c, name)) return c;
  return nullptr;
}

xmlDocPtr parse_xml(const std::vector<std::uint8_t>& body) {
  if (body.empty()) return nullptr;
  return xmlReadMemory(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()), "reply.xml",
                       nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

std::optional<std::int64_t> to_int(const std::string& s) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// The store's error answer: code and message from its XML body, when it has one.
// A body cut at kErrorBodyLimit is read as far as it goes; its message then ends in " [cut]".
Failure service_failure(long status, const std::vector<std::uint8_t>& body) {
  Failure f;
  f.kind = Failure::Kind::Service;
  f.http_status = status;
  const bool cut = body.size() >= kErrorBodyLimit;
  XmlDoc x{cut ? xmlReadMemory(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()),
                               "reply.xml", nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_RECOVER)
               : parse_xml(body)};
  if (x.doc) {
    xmlNodePtr root = xmlDocGetRootElement(x.doc);
    if (root && named(root, "Error")) {
      if (auto* c = child(root, "Code")) f.code = text_of(c);
      if (auto* m = child(root, "Message")) f.message = text_of(m);
    }
  }
  for (auto* t : {&f.code, &f.message})
    if (t->size() > kErrorBodyLimit / 2) t->resize(kErrorBodyLimit / 2);
  if (cut) f.message += " [cut]";
  return f;
}

S3Result<ListPage> parse_list(const std::vector<std::uint8_t>& body) {
  XmlDoc x{parse_xml(body)};
  xmlNodePtr root = x.doc ? xmlDocGetRootElement(x.doc) : nullptr;
  if (!root || !named(root, "ListBucketResult"))
    return std::unexpected(Failure{Failure::Kind::Response, 200, {}, {}, "unreadable listing"});
  ListPage page;
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (named(n, "CommonPrefixes")) {
      if (auto* p = child(n, "Prefix")) page.common_prefixes.push_back(text_of(p));
    } else if (named(n, "Contents")) {
      ObjectInfo o;
      if (auto* k = child(n, "Key")) o.key = text_of(k);
      if (auto* s = child(n, "Size")) o.size = to_int(text_of(s));
      if (auto* m = child(n, "LastModified")) o.last_modified = text_of(m);
      page.objects.push_back(std::move(o));
    } else if (named(n, "IsTruncated")) {
      page.truncated = text_of(n) == "true";
    } else if (named(n, "NextContinuationToken")) {
      page.next_token = text_of(n);
    } else if (named(n, "KeyCount")) {
      page.key_count = to_int(text_of(n));
    }
  }
  return page;
}

// ---- transfer callbacks -------------------------------------------------------------------

struct WriteState {
  CURL* handle;
  std::vector<std::uint8_t>* out;
  std::size_t limit;
  bool stopped = false;  // the body was not read to its end on purpose
  bool too_large = false;
  std::optional<std::int64_t> announced;
};

// An error answer is kept up to kErrorBodyLimit and then stopped; a successful one is stopped
// once it passes its limit, at once when its announced length does.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<WriteState*>(user);
  const std::size_t got = size * n;
  long status = 0;
  curl_easy_getinfo(w->handle, CURLINFO_RESPONSE_CODE, &status);
  std::size_t room = std::numeric_limits<std::size_t>::max();
  if (status >= 300) {
    room = kErrorBodyLimit - std::min(kErrorBodyLimit, w->out->size());
  } else {
    if (w->out->empty()) {
      curl_off_t length = -1;
      curl_easy_getinfo(w->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // A limit past curl_off_t's range must not wrap to a negative one.
      const auto limit = static_cast<curl_off_t>(
          std::min<std::uintmax_t>(w->limit, static_cast<std::uintmax_t>(std::numeric_limits<curl_off_t>::max())));
      if (length > limit) {
        w->stopped = w->too_large = true;
        w->announced = static_cast<std::int64_t>(length);
        return 0;
      }
      if (length > 0) w->out->reserve(static_cast<std::size_t>(length));
    }
    if (got > w->limit - w->out->size()) {
      w->stopped = w->too_large = true;
      return 0;
    }
  }
  const std::size_t take = std::min(got, room);
  w->out->insert(w->out->end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + take);
  if (take < got) {
    w->stopped = true;
    return 0;
  }
  return got;
}

struct ReadState {
  std::span<const std::uint8_t> body;
  std::size_t sent = 0;
};

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* s = static_cast<ReadState*>(user);
  std::size_t take = std::min(size * n, s->body.size() - s->sent);
  if (take) std::memcpy(buffer, s->body.data() + s->sent, take);
  s->sent += take;
  return take;
}

// The transport rewinds the body to send it again (its reused connection died unanswered).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* s = static_cast<ReadState*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uintmax_t>(offset) > s->body.size()) return CURL_SEEKFUNC_FAIL;
  s->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called as each sending of the request goes out, a resend by the transport included.
int on_prereq(void* user, char*, char*, int, int) {
  ++*static_cast<int*>(user);
  return CURL_PREREQFUNC_OK;
}

Failure transport_failure(CURLcode code, const char* errbuf, bool answer_started) {
  Failure f;
  f.detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:  // also a request line past the transport's size (a key of megabytes)
      f.kind = Failure::Kind::Construction;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.kind = Failure::Kind::Timeout;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
      f.kind = answer_started ? Failure::Kind::Response : Failure::Kind::Dispatch;
      break;
    default:
      f.kind = Failure::Kind::Dispatch;
  }
  if (answer_started && f.kind == Failure::Kind::Response) f.detail = "streaming error";
  return f;
}

constexpr std::string_view kStoreName = "the store";

// The transport's text with the store's host name (the bucket's, then the endpoint's) left
// out, in any case, so that no log line names them.
std::string without_host(std::string text, std::string_view host, std::string_view bucket) {
  host = host.substr(0, host.rfind(':'));
  for (std::string_view name : {host, host.substr(std::min(bucket.size() + 1, host.size()))}) {
    if (name.empty()) continue;
    const std::string needle = core::ascii_lower(name);
    // The folded copy is searched and takes each replacement too, so positions stay aligned.
    std::string folded = core::ascii_lower(text);
    for (std::size_t at = folded.find(needle); at != std::string::npos;
         at = folded.find(needle, at + kStoreName.size())) {
      text.replace(at, name.size(), kStoreName);
      folded.replace(at, name.size(), kStoreName);
    }
  }
  return text;
}

// An IPv6 literal ("[..."), or a host whose last label reads as a number, as an IPv4 address
// does ("127.0.0.1", "10.1", "0x7f.1").
bool is_address(std::string_view host) {
  if (host.starts_with('[')) return true;
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.size() > 2 && (last.starts_with("0x") || last.starts_with("0X")))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  // The status line arrives first: from then on the answer has begun.
  *static_cast<bool*>(user) = true;
  return size * n;
}

}  // namespace

std::string Failure::summary() const {
  switch (kind) {
    case Kind::Construction: return "failed to construct request";
    case Kind::Timeout: return "request has timed out";
    case Kind::Dispatch: return "dispatch failure";
    case Kind::Response: return "response error";
    case Kind::Service: return "service error";
    case Kind::Busy: return std::string(core::kStoreBusy);
    case Kind::Listing: return detail;
  }
  return "service error";
}

std::string Failure::debug() const {
  switch (kind) {
    case Kind::Construction: return fmt::format("ConstructionFailure({})", detail);
    case Kind::Timeout: return fmt::format("TimeoutError({})", detail);
    case Kind::Dispatch: return fmt::format("DispatchFailure({})", detail);
    case Kind::Response: return fmt::format("ResponseError({})", detail);
    case Kind::Service: return fmt::format("ServiceError(HTTP {} {})", http_status, code.empty() ? "unknown" : code);
    case Kind::Busy: return fmt::format("Busy({})", detail);
    case Kind::Listing: return detail;
  }
  return detail;
}

Client::Client(ClientConfig config) : config_(std::move(config)), handles_(std::make_unique<Handles>()) {}
Client::~Client() = default;

kv::Result<std::shared_ptr<Client>> Client::create(ClientConfig config) {
  std::string_view e = config.endpoint;
  std::string scheme;
  if (e.starts_with("https://")) {
    scheme = "https";
    e.remove_prefix(8);
  } else if (e.starts_with("http://")) {
    scheme = "http";
    e.remove_prefix(7);
  } else {
    return kv::fail("Invalid SPACES_ENDPOINT");
  }
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  // Only a host and an optional port: the bucket goes in front of the host, so the host is a
  // name, never an address.
  if (e.empty() || e.find_first_of("/?#@ \\") != std::string_view::npos || has_control_characters(e) ||
      is_address(e.substr(0, e.find(':'))))
    return kv::fail("Invalid SPACES_ENDPOINT");
  // The transport leaves a default port out of the Host it sends, so the signed one must too.
  if (const std::string_view port = scheme == "https" ? ":443" : ":80"; e.ends_with(port) && e.size() > port.size())
    e.remove_suffix(port.size());
  net::curl_global_once();
  std::shared_ptr<Client> c(new Client(std::move(config)));
  c->scheme_ = scheme;
  c->host_ = c->config_.bucket + "." + std::string(e);
  return c;
}

S3Result<long> Client::perform(Call& call) const {
  const bool changes = call.method != "GET" && call.method != "HEAD";
  // The command on this thread may be refused before it changes the store: then nothing is sent.
  if (changes)
    if (auto refused = core::write_refusal())
      return std::unexpected(Failure{Failure::Kind::Construction, 0, {}, {}, std::string(*refused)});
  auto done = perform_unwatched(call);
  if (changes && (done || done.error().outcome_unknown)) core::note_write();
  return done;
}

S3Result<long> Client::perform_unwatched(Call& call) const {
  InFlight place;
  if (!place.held)
    return std::unexpected(Failure{Failure::Kind::Busy, 0, {}, {},
                                   fmt::format("{} store requests in flight", kRequestsInFlight)});
  CURL* h = nullptr;
  {
    std::lock_guard lock(handles_->m);
    if (!handles_->idle.empty()) {
      h = handles_->idle.back();
      handles_->idle.pop_back();
    }
  }
  if (!h) h = curl_easy_init();
  if (!h) return std::unexpected(Failure{Failure::Kind::Construction, 0, {}, {}, "no transfer handle"});
  curl_easy_reset(h);

  const auto now = std::chrono::system_clock::now();
  const std::string path = "/" + uri_encode(call.key, true);
  std::string url = scheme_ + "://" + host_ + path;
  SignRequest sign;
  sign.method = call.method;
  sign.path = path;
  sign.query = call.query;
  sign.payload_hash = call.method == "PUT" ? sha256_hex(std::string_view(
                                                 reinterpret_cast<const char*>(call.body.data()), call.body.size()))
                                           : sha256_hex("");
  sign.headers = call.headers;
  sign.headers.emplace_back("host", host_);
  sign.headers.emplace_back("x-amz-content-sha256", sign.payload_hash);
  sign.headers.emplace_back("x-amz-date", amz_date(now));
  if (!call.query.empty()) {
    std::string q;
    for (const auto& [k, v] : call.query) q += (q.empty() ? "?" : "&") + uri_encode(k, false) + "=" + uri_encode(v, false);
    url += q;
  }

  curl_slist* headers = nullptr;
  // "name;" is how the transport sends a header with an empty value ("name:" would drop it).
  for (const auto& [k, v] : sign.headers)
    if (k != "host") headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  headers = curl_slist_append(
      headers, ("Authorization: " + authorization(sign, config_.credentials, Scope{config_.region}, now)).c_str());
  headers = curl_slist_append(headers, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string extra_ca = net::extra_ca_file();
  ReadState read{call.body, 0};
  int sendings = 0;
  WriteState write{h, &call.response, call.limit};
  auto deadline = config_.deadline.count() > 0 ? config_.deadline : default_deadline();
  if (call.deadline.count() > 0) deadline = std::min(deadline, call.deadline);
  if (call.method == "PUT") deadline += std::chrono::seconds(call.body.size() / kUploadBytesPerSecond);
  call.response.clear();
  call.answer_started = false;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  // The key's encoding is what was signed: no "." or ".." folding by the transport.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A stalled transfer ends; a large one that keeps moving does not.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &write);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call.answer_started);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &sendings);
  if (scheme_ == "https") net::verify_tls(h, extra_ca);
  if (call.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (call.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &read);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &read);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  // The transport sends a request again by itself only when its reused connection dies before
  // the answer; one that dies while the request goes out fails the sending. Such a request, with
  // no byte of an answer come, is sent once more on a new connection.
  long connects = -1;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  if (rc == CURLE_SEND_ERROR && connects == 0 && !call.answer_started) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    read.sent = 0;
    write = WriteState{h, &call.response, call.limit};
    call.response.clear();
    errbuf[0] = 0;
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>((deadline - spent).count())));
    rc = curl_easy_perform(h);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  long request_bytes = 0;  // of the request lines sent so far
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_slist_free_all(headers);
  std::optional<Failure> failure;
  if (write.too_large) {
    failure = Failure{Failure::Kind::Response, status, {}, {}, fmt::format("reply larger than {} bytes", call.limit)};
    failure->too_large = true;
    failure->announced_length = write.announced;
  } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && write.stopped)) {
    failure = transport_failure(rc, errbuf, call.answer_started && status >= 200 && status < 300);
    failure->detail = without_host(std::move(failure->detail), host_, config_.bucket);
  }
  const bool changes = call.method != "GET" && call.method != "HEAD";
  // A change sent again may have been carried out at its first sending.
  const bool resent = sendings > 1;
  if (failure && (request_bytes > 0 || resent) && changes) failure->outcome_unknown = true;
  {
    std::lock_guard lock(handles_->m);
    // A transfer stopped part-way leaves its connection unusable.
    if (rc == CURLE_OK && handles_->idle.size() < 4) {
      handles_->idle.push_back(h);
      h = nullptr;
    }
  }
  if (h) curl_easy_cleanup(h);
  if (failure) return std::unexpected(*failure);
  call.content_length = length >= 0 ? std::optional<std::int64_t>(length) : std::nullopt;
  if (status < 200 || status >= 300) {
    Failure refused = service_failure(status, call.response);
    refused.outcome_unknown = changes && resent;
    return std::unexpected(std::move(refused));
  }
  return status;
}

S3Result<ListPage> Client::list_objects_v2(const ListRequest& r) const { return list_page(r, {}); }

S3Result<ListPage> Client::list_page(const ListRequest& r, std::chrono::milliseconds deadline) const {
  Call call;
  call.method = "GET";
  call.deadline = deadline;
  call.query.emplace_back("list-type", "2");
  call.query.emplace_back("prefix", r.prefix);
  if (r.delimiter) call.query.emplace_back("delimiter", *r.delimiter);
  if (r.max_keys) call.query.emplace_back("max-keys", std::to_string(*r.max_keys));
  if (r.continuation_token) call.query.emplace_back("continuation-token", *r.continuation_token);
  if (auto s = perform(call); !s) return std::unexpected(s.error());
  return parse_list(call.response);
}

S3Result<void> Client::list_pages(ListRequest request, const std::function<bool(ListPage&)>& on_page) const {
  using namespace std::chrono;
  auto stop = [](std::string why) { return std::unexpected(Failure{Failure::Kind::Listing, 0, {}, {}, std::move(why)}); };
  // Tokens seen, by their hash: a store's token may be long.
  std::unordered_set<std::size_t> tokens;
  std::size_t objects = 0;
  // Only the waits for pages count against kListTime: a caller deleting each page's objects
  // takes its own time.
  auto left = duration_cast<milliseconds>(kListTime);
  for (std::size_t pages = 1;; ++pages) {
    if (left <= 0ms) return stop(fmt::format("the store's listing took longer than {} s", kListTime.count()));
    const auto asked = steady_clock::now();
    auto page = list_page(request, left);
    left -= duration_cast<milliseconds>(steady_clock::now() - asked);
    if (!page) return std::unexpected(std::move(page.error()));
    objects += page->objects.size() + page->common_prefixes.size();
    if (objects > kListObjects) return stop(fmt::format("the store's listing holds more than {} entries", kListObjects));
    if (!on_page(*page)) return {};
    if (!page->truncated || !page->next_token || page->next_token->empty()) return {};
    if (!tokens.insert(std::hash<std::string>{}(*page->next_token)).second) return stop("the store repeated a listing page");
    if (pages == kListPages) return stop(fmt::format("the store's listing is longer than {} pages", kListPages));
    request.continuation_token = std::move(page->next_token);
  }
}

S3Result<std::optional<std::int64_t>> Client::head_object(std::string_view key) const {
  Call call;
  call.method = "HEAD";
  call.key = std::string(key);
  if (auto s = perform(call); !s) return std::unexpected(s.error());
  return call.content_length;
}

S3Result<std::vector<std::uint8_t>> Client::get_object(std::string_view key, std::size_t max_bytes) const {
  Call call;
  call.method = "GET";
  call.key = std::string(key);
  call.limit = max_bytes;
  if (auto s = perform(call); !s) return std::unexpected(s.error());
  return std::move(call.response);
}

S3Result<void> Client::put_object(std::string_view key, std::span<const std::uint8_t> body,
                                  const std::optional<std::string>& content_type) const {
  Call call;
  call.method = "PUT";
  call.key = std::string(key);
  call.body = body;
  if (content_type && has_control_characters(*content_type))
    return std::unexpected(
        Failure{Failure::Kind::Construction, 0, {}, {}, "content type holds a control character"});
  // An unset type stays unset; a set one, also empty, is sent as signed.
  if (content_type) call.headers.emplace_back("content-type", *content_type);
  if (auto s = perform(call); !s) return std::unexpected(s.error());
  return {};
}

S3Result<void> Client::copy_object(std::string_view source_key, std::string_view target_key) const {
  Call call;
  call.method = "PUT";
  call.key = std::string(target_key);
  // Encoded (keeping "/") so that a "%" or "?" in a key names exactly that key.
  call.headers.emplace_back("x-amz-copy-source", uri_encode(config_.bucket + "/" + std::string(source_key), true));
  if (auto s = perform(call); !s) return std::unexpected(s.error());
  // The store may answer 200 with an error document when the copy fails late.
  XmlDoc x{parse_xml(call.response)};
  if (x.doc) {
    xmlNodePtr root = xmlDocGetRootElement(x.doc);
    if (root && named(root, "Error")) return std::unexpected(service_failure(200, call.response));
  }
  return {};
}

S3Result<void> Client::delete_object(std::string_view key) const {
  Call call;
  call.method = "DELETE";
  call.key = std::string(key);
  if (auto s = perform(call); !s) return std::unexpected(s.error());
  return {};
}

std::string Client::presign_get(std::string_view key, std::uint64_t expires_secs, TimePoint now) const {
  const std::string path = "/" + uri_encode(key, true);
  return scheme_ + "://" + host_ + path + "?" +
         presign_query(host_, path, config_.credentials, Scope{config_.region}, now, expires_secs);
}

}  // namespace storage::s3
