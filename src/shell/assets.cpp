/*
 * Turns a request path into the bytes of an embedded file. `serve` resolves the path to a table
 * entry, decompresses it, puts the style nonce into HTML and returns the body with its content
 * type. Bodies from the built-in table are kept in a process-wide cache, nonce included, which
 * works because the nonce stays the same for the whole process. Exceptions on the way become
 * failed results.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>

namespace shell::assets {

namespace generated {
// Defined in the file that the build generates from the front end's output folder.
std::span<const StoredAsset> table();
}  // namespace generated

std::span<const StoredAsset> builtin_table() { return generated::table(); }

const std::string& style_nonce() {
  // Built once, on first use; the language makes other threads wait until it is ready.
  static const std::string nonce = [] {
    unsigned char bytes[18];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    // 18 bytes encode to 24 characters without padding, and `EVP_EncodeBlock` adds a closing NUL
    // that its returned length leaves out.
    unsigned char text[25];
    const int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
  }();
  return nonce;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape stays as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a final "%4" is copied as it
    // stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// A path that must never name a file: a NUL byte or a ".." segment.
bool is_suspicious(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  // `<=` lets the empty segment after a final "/" be looked at too; the next start then lies past
  // the end and stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// `key` has no leading "/"; table paths have one.
const StoredAsset* find(std::span<const StoredAsset> table, std::string_view key) {
  // Skipping the leading "/" that all table paths share keeps their order, so the binary search
  // still holds. An unsorted table would miss files.
  auto less = [](const StoredAsset& a, std::string_view k) { return a.path.substr(1) < k; };
  auto it = std::lower_bound(table.begin(), table.end(), key, less);
  // `lower_bound` gives the first entry not below the key, which may be another file, so equality
  // is checked here.
  if (it == table.end() || it->path.size() != key.size() + 1 || it->path.substr(1) != key) return nullptr;
  return &*it;
}

const StoredAsset* resolve(std::span<const StoredAsset> table, std::string_view request_path) {
  // Decoding comes before the checks, so "%2e%2e" is seen as ".." and "%2F" as a separator.
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || is_suspicious(path)) return find(table, "index.html");
  // From the most exact name to the fallback: "/about/" tries "about", "about.html",
  // "about/index.html" and then "index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const StoredAsset* asset = find(table, candidate)) return asset;
  }
  return nullptr;
}

// Every placeholder of the style nonce in an HTML body becomes this launch's nonce.
void insert_style_nonce(const StoredAsset& asset, std::string& body) {
  if (!asset.content_type.starts_with("text/html")) return;
  // The search goes on behind the inserted nonce. Stepping by the placeholder's length is right
  // only because both are 24 characters long.
  for (std::size_t at = body.find(kStyleNoncePlaceholder); at != std::string::npos;
       at = body.find(kStyleNoncePlaceholder, at + kStyleNoncePlaceholder.size())) {
    body.replace(at, kStyleNoncePlaceholder.size(), style_nonce());
  }
}

kv::Result<std::string> decompress(const StoredAsset& asset) {
  std::string body(asset.size, '\0');
  std::size_t decoded_size = body.size();
  auto result = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded_size,
                                        reinterpret_cast<std::uint8_t*>(body.data()));
  // `decoded_size` goes in as the room available and comes out as the bytes written, so a stream
  // that ends short of the recorded size is refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
    return kv::fail("asset is corrupt: " + std::string(asset.path));
  }
  insert_style_nonce(asset, body);
  return body;
}

struct Cache {
  std::mutex mutex;
  // Keyed by the address of the table entry, so an entry must stay in place for as long as the
  // cache lives.
  std::unordered_map<const StoredAsset*, std::string> bodies;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

kv::Result<Served> lookup(std::span<const StoredAsset> table, std::string_view request_path, bool cached) {
  const StoredAsset* asset = resolve(table, request_path);
  if (!asset) return kv::fail("asset not found: " + std::string(request_path));
  // The content type is a view of the table's text, not a copy, so that text must outlive the
  // result.
  if (!cached) return Served{TRY(decompress(*asset)), asset->content_type};

  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.bodies.find(asset);
  // Decompressing under the lock means two first requests for a file do the work once, though
  // other cached lookups wait meanwhile. A failure returns before anything is stored, so the next
  // request tries again.
  if (it == c.bodies.end()) it = c.bodies.emplace(asset, TRY(decompress(*asset))).first;
  return Served{it->second, asset->content_type};
}

}  // namespace

kv::Result<Served> serve(std::string_view request_path) {
  try {
    return lookup(builtin_table(), request_path, true);
  } catch (const std::exception& e) {
    return kv::fail(std::string("cannot serve asset: ") + e.what());
  }
}

kv::Result<Served> serve(std::span<const StoredAsset> table, std::string_view request_path) {
  try {
    return lookup(table, request_path, false);
  } catch (const std::exception& e) {
    return kv::fail(std::string("cannot serve asset: ") + e.what());
  }
}

}  // namespace shell::assets
