/*
 * Finds, fetches, verifies and installs a new version of the program. check() downloads the
 * manifest and yields an Update only if it is newer; download() then returns the package bytes in
 * memory. verify() tests those bytes against the key from parse_public_key() and returns the
 * signed comment, which check_signed_release() compares with the expected version and platform.
 * replace_executable() writes whatever bytes it is given, so the caller must have both checks
 * succeed before calling it. Both downloads share fetch() with its URL rules and size limit.
 */
#include "shell/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "crypto/base64.h"
#include "net/curl_tls.h"
#include "net/url_text.h"

#ifndef KV_UPDATE_PUBKEY
#define KV_UPDATE_PUBKEY ""
#endif

namespace shell::updater {
namespace {

// 512 MiB (536870912 bytes). It bounds the manifest as well, since both downloads go through
// fetch().
constexpr std::uint64_t kMaxPackage = 512ull << 20;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits into trimmed lines and drops the blank ones, so CRLF endings and a final newline do not
// disturb the line counts that parse_public_key() and verify() insist on: "a\r\n\nb\n" gives "a"
// and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto line = trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The text itself, or the text its base64 holds when it is wrapped once more.
std::string unwrap(std::string_view text) {
  auto t = trim(text);
  if (t.starts_with("untrusted comment:")) return t;
  auto decoded = crypto::base64_decode(t);
  // Text that is neither form goes back trimmed, and the callers' line and length checks reject
  // it.
  if (!decoded) return t;
  return std::string(decoded->begin(), decoded->end());
}

// Fails with the signature error for bad base64 and for a wrong length alike, so callers may index
// the result by fixed offsets without further checks.
kv::Result<std::vector<std::uint8_t>> decode_exact(std::string_view b64, std::size_t size) {
  auto bytes = crypto::base64_decode(trim(b64));
  if (!bytes || bytes->size() != size) return kv::fail(std::string(kSignatureFailed));
  return std::move(*bytes);
}

// A parsed version. When valid is true, numbers holds exactly three entries, which
// compare_versions() relies on when it indexes them; a default-made Core stands for "not a
// version".
struct Core {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> pre;
  bool valid = false;
};

// Accepts one to three dotted numbers, with an optional leading v, a pre-release part and build
// metadata: "v1.2-beta.2+x" gives 1, 2, 0 and the identifiers "beta" and "2".
Core split_version(std::string_view v) {
  Core c;
  if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
  // Build metadata goes first, since it may hold a dash that would otherwise be taken for the
  // start of a pre-release: "1.0.0+a-b" is a plain release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view main = v, pre;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    main = v.substr(0, dash);
    pre = v.substr(dash + 1);
  }
  std::size_t start = 0;
  while (true) {
    auto dot = main.find('.', start);
    auto part = main.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // An empty part ("1..2"), trailing letters ("1.2x") or a number beyond 64 bits makes the whole
    // version invalid.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return {};
    c.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (c.numbers.size() > 3) return {};
  c.numbers.resize(3, 0);
  while (!pre.empty()) {
    auto dot = pre.find('.');
    c.pre.emplace_back(pre.substr(0, dot));
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  c.valid = true;
  return c;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isdigit(ch); });
}

// Orders two pre-release identifiers as -1, 0 or 1. Numbers are compared by length and then as
// text, so none is too long to handle: "9" is below "10" because it is shorter. This presumes no
// leading zeros. A number sorts below a word.
int compare_identifiers(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// https anywhere; plain http only to a loopback host.
kv::Result<void> check_url(const std::string& url) {
  switch (net::url_transport(url)) {
    case net::UrlTransport::Invalid: return kv::fail("Invalid update URL");
    case net::UrlTransport::Https:
    case net::UrlTransport::LoopbackHttp: return {};
    case net::UrlTransport::Insecure: break;
  }
  return kv::fail("Update URLs must use https");
}

// State shared between fetch() and its curl write callback. It lives on fetch()'s stack, which
// outlasts the transfer. The started flag also tells fetch() whether any body had arrived when a
// transfer failed.
struct Fetch {
  std::vector<std::uint8_t> body;
  const Progress* progress = nullptr;
  CURL* handle = nullptr;
  bool started = false;
  bool too_large = false;
};

// Reports the start once, from the first body chunk or, for an empty body, from fetch() at the
// end. curl gives -1 for an undeclared length, which is passed on as 0.
void announce(Fetch& f) {
  if (f.started) return;
  f.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(f.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (f.progress && f.progress->started) f.progress->started(length > 0 ? static_cast<std::uint64_t>(length) : 0);
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& f = *static_cast<Fetch*>(user);
  std::size_t len = size * n;
  // Counts the bytes that really arrive, whatever length the server declared. Returning 0 makes
  // curl stop with a write error, so too_large records the true cause for fetch().
  if (f.body.size() + len > kMaxPackage) {
    f.too_large = true;
    return 0;
  }
  announce(f);
  f.body.insert(f.body.end(), data, data + len);
  if (f.progress && f.progress->chunk) f.progress->chunk(len);
  return len;
}

// Failures that leave no answer from the server at all.
bool unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return true;
    default: return false;
  }
}

// Returns the whole body of a 2xx answer. A total_timeout of 0 sets no limit on the full transfer;
// the 15-second connect limit and the stall limit (under 1 byte a second for 60 seconds) still
// apply.
kv::Result<std::vector<std::uint8_t>> fetch(const std::string& url, const Progress* progress, long total_timeout) {
  TRY(check_url(url));
  net::curl_global_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return kv::fail("Network error: could not create an HTTP client");
  Fetch f;
  f.progress = progress;
  f.handle = h.get();
  std::string ca = net::extra_ca_file();
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Only the given URL went through check_url(), so a redirect is not followed; a 302 ends as an
  // HTTP error below.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 15L);
  if (total_timeout > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, total_timeout);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPackage));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &f);
  net::verify_tls(h.get(), ca);
  CURLcode rc = curl_easy_perform(h.get());
  // Tested before the general error branch, where an oversized body would show up as a mere write
  // failure.
  if (f.too_large || rc == CURLE_FILESIZE_EXCEEDED) return kv::fail("The update package is too large");
  // Once body bytes have come the server was evidently reachable, so a connection lost midway is
  // reported as a network error instead.
  if (rc != CURLE_OK && unreachable(rc) && !f.started) {
    fmt::print(stderr, "[updater] {}: {}\n", net::redact_url(url), curl_easy_strerror(rc));
    return kv::fail(std::string(kServerUnreachable));
  }
  if (rc != CURLE_OK) return kv::fail(fmt::format("Network error: {} ({})", curl_easy_strerror(rc), net::redact_url(url)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return kv::fail(fmt::format("HTTP {} from {}", status, net::redact_url(url)));
  announce(f);
  return std::move(f.body);
}

}  // namespace

// Each environment variable overrides its default separately; the key's default is the one set at
// build time.
Settings settings_from_env() {
  Settings s;
  s.manifest_url = core::env("KESTRELVANE_UPDATE_URL").value_or(std::string(kDefaultManifestUrl));
  s.public_key = core::env("KESTRELVANE_UPDATE_PUBKEY").value_or(KV_UPDATE_PUBKEY);
  return s;
}

// Returns -1, 0 or 1. For example 1.2.0-beta.2 < 1.2.0-beta.10 < 1.2.0. An invalid version sorts
// below a valid one, and two invalid ones count as equal.
int compare_versions(std::string_view a, std::string_view b) {
  Core x = split_version(a), y = split_version(b);
  if (!x.valid || !y.valid) return x.valid == y.valid ? 0 : (x.valid ? 1 : -1);
  for (int i = 0; i < 3; ++i)
    if (x.numbers[i] != y.numbers[i]) return x.numbers[i] < y.numbers[i] ? -1 : 1;
  // With equal numbers, the version without a pre-release part is the newer one.
  if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i)
    if (int c = compare_identifiers(x.pre[i], y.pre[i])) return c;
  // All shared identifiers matched, so the longer list wins: 1.0.0-beta is below 1.0.0-beta.1.
  if (x.pre.size() == y.pre.size()) return 0;
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

kv::Result<std::optional<Update>> parse_manifest(std::string_view text, std::string_view current) {
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kv::fail("The update manifest is not valid JSON");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return kv::fail("The update manifest has no version");
  std::string v = version->get<std::string>();
  if (!split_version(v).valid) return kv::fail(fmt::format("The update manifest's version {} is not a version", v));
  if (v.starts_with('v') || v.starts_with('V')) v.erase(0, 1);
  // An empty optional means "nothing newer" and is a success. Because this comes before the
  // platform lookup, a manifest without this platform's entry is an error only when its version is
  // newer.
  if (compare_versions(v, current) <= 0) return std::optional<Update>{};

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(kPlatform))
    return kv::fail(fmt::format("The update manifest has no entry for {}", kPlatform));
  const auto& entry = (*platforms)[std::string(kPlatform)];
  // The contains() tests must come first: entry is const, and operator[] on a const JSON object
  // requires the key to exist.
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return kv::fail(fmt::format("The update manifest's entry for {} needs a url and a signature", kPlatform));

  Update u;
  u.version = v;
  u.current_version = std::string(current);
  if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) u.notes = n->get<std::string>();
  if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string()) u.pub_date = d->get<std::string>();
  // Taken as written; fetch() applies the URL rules when the package is downloaded.
  u.url = entry["url"].get<std::string>();
  u.signature = entry["signature"].get<std::string>();
  return u;
}

// The 30 seconds cover the whole manifest request, connecting included.
kv::Result<std::optional<Update>> check(const Settings& settings, std::string_view current) {
  auto body = TRY(fetch(settings.manifest_url, nullptr, 30));
  return parse_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), current);
}

// Takes one base64 line, with or without a comment line above it. Its 42 bytes are the mark "Ed"
// (0-1), the key id (2-9) and the 32-byte public key (10-41).
kv::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(unwrap(text));
  if (!lines.empty() && lines.front().starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return kv::fail("The update signing key is not valid");
  auto bytes = crypto::base64_decode(lines[0]);
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return kv::fail("The update signing key is not valid");
  PublicKey k;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, k.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), k.key.begin());
  return k;
}

// Returns the trusted comment once both signatures hold; any failure gives the same error text.
// The four lines are an untrusted comment, the package signature, the trusted comment and a
// signature over that comment. An empty trusted comment fails, because trimming removes the space
// the prefix test needs.
kv::Result<std::string> verify(const PublicKey& key, std::string_view signature, std::span<const std::uint8_t> data) {
  const auto failed = [] { return kv::fail(std::string(kSignatureFailed)); };
  if (sodium_init() < 0) return failed();
  auto lines = lines_of(unwrap(signature));
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return failed();
  // 74 bytes: a 2-byte algorithm mark, the 8-byte key id and the 64-byte signature, which
  // therefore starts at offset 10.
  auto sig = TRY(decode_exact(lines[1], 74));
  auto global = TRY(decode_exact(lines[3], 64));
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig.begin() + 2)) return failed();

  const std::uint8_t* s = sig.data() + 10;
  // Starts as failed, so an algorithm mark that matches neither branch is refused.
  int ok = -1;
  if (sig[0] == 'E' && sig[1] == 'd') {
    ok = crypto_sign_verify_detached(s, data.data(), data.size(), key.key.data());
  } else if (sig[0] == 'E' && sig[1] == 'D') {
    // "ED" signs a 64-byte BLAKE2b digest of the package, where "Ed" signs the package bytes
    // themselves.
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(s, digest.data(), digest.size(), key.key.data());
  }
  if (ok != 0) return failed();

  std::string_view trusted = std::string_view(lines[2]).substr(std::strlen("trusted comment: "));
  // The second signature covers the first one followed by the comment text. This binds the comment
  // to this package, so one taken from another release does not verify.
  std::vector<std::uint8_t> signed_comment(s, s + 64);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return failed();
  return std::string(trusted);
}

// verify() shows only that the key signed these bytes, so an older package or one for another
// platform would pass it. This check requires the signed comment to name both the expected version
// and this platform.
kv::Result<void> check_signed_release(std::string_view trusted_comment, std::string_view version) {
  if (version.starts_with('v') || version.starts_with('V')) version.remove_prefix(1);
  const std::string want_version = fmt::format("version:{}", version), want_platform = fmt::format("platform:{}", kPlatform);
  bool has_version = false, has_platform = false;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    auto end = trusted_comment.find_first_of(" \t", at);
    auto field = trusted_comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Whole fields are compared as text: version "v1.4.0" needs the field "version:1.4.0", and
    // "version:1.4" does not satisfy it. Repeated blanks only produce empty fields that match
    // nothing.
    has_version = has_version || field == want_version;
    has_platform = has_platform || field == want_platform;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (!has_version || !has_platform) return kv::fail(std::string(kWrongRelease));
  return {};
}

// Sets no overall time limit, as a large package on a slow line may take long; fetch()'s stall
// limit still ends a dead transfer.
kv::Result<std::vector<std::uint8_t>> download(const std::string& url, const Progress& progress) {
  return fetch(url, &progress, 0);
}

// Writes a complete new file beside the target and renames it over the old one, so the path holds
// either the old program or the new one, never a partial file. A process already running the old
// file keeps it.
kv::Result<void> replace_executable(const std::string& target, std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  fs::path path(target);
  // The same directory means the same file system, which rename() needs. mkstemp() replaces the
  // X's in place, so pattern then holds the temporary file's real name.
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return kv::fail(fmt::format("Cannot write the update beside {}: {}", target, std::strerror(errno)));
  auto abandon = [&](std::string what) {
    // Saved first, because close() and unlink() may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return kv::fail(fmt::format("Cannot install the update ({}): {}", what, std::strerror(err)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    // write() may take only part of the data, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the
  // program's name on an incomplete file.
  if (::fsync(fd) != 0) return abandon("sync");
  // mkstemp() creates the file readable and writable by its owner only, so it must be made
  // executable before it takes the target's place.
  if (::fchmod(fd, 0755) != 0) return abandon("chmod");
  if (::close(fd) != 0) {
    ::unlink(pattern.c_str());
    return kv::fail(fmt::format("Cannot install the update (close): {}", std::strerror(errno)));
  }
  if (::rename(pattern.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(pattern.c_str());
    return kv::fail(fmt::format("Cannot install the update (rename): {}", std::strerror(err)));
  }
  // Makes the rename itself last through a crash. Failures are ignored here because the new
  // program is already in place.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace shell::updater
