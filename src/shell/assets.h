// The front end embedded in the executable: a build-time table of Brotli-compressed files,
// served by request path. Read-only; safe to call from any thread (decompressed bodies are
// cached on first use behind a lock).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace shell::assets {

// One file of the table; the build writes them sorted by path.
struct StoredAsset {
  std::string_view path;  // with a leading "/", e.g. "/assets/index-1a2b3c4d.js"
  std::string_view content_type;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

// Written by the front-end build into the page where the policy's style nonce goes; every HTML
// file is served with it replaced by the nonce of this launch, which is exactly as long.
inline constexpr std::string_view kStyleNoncePlaceholder = "KvStyleNoncePlaceholder0";

// The nonce of this launch: 24 base64 characters of 18 random bytes, the same for every page.
const std::string& style_nonce();

struct Served {
  std::string body;
  std::string_view content_type;
};

// The file for `request_path`: the raw (still percent-encoded) path of the request address,
// without query. A path that names no file yields the page "/index.html".
kv::Result<Served> serve(std::string_view request_path);

// The same lookup over another table (sorted by path); nothing is cached.
kv::Result<Served> serve(std::span<const StoredAsset> table, std::string_view request_path);

// The table built into the executable.
std::span<const StoredAsset> builtin_table();

}  // namespace shell::assets
