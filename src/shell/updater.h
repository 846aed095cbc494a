// The signed self-update channel: one HTTPS manifest, minisign (Ed25519) signatures checked
// with libsodium before anything is written, and the atomic replacement of a self-contained
// executable. Pure functions apart from the network and the file system; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace shell::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kDefaultManifestUrl = "https://releases.brambleworth.com/updates/latest.json";
inline constexpr std::string_view kSignatureFailed = "The signature verification failed";
// A check or download that got no answer from the server (no network, no such host, nothing
// listening, no reply in time); the transport's own text goes to stderr.
inline constexpr std::string_view kServerUnreachable =
    "The update server could not be reached. Check the internet connection and try again.";

struct Settings {
  std::string manifest_url;
  std::string public_key;  // base64 of the two-line public key text; empty: none configured
};

// KESTRELVANE_UPDATE_URL (default kDefaultManifestUrl) and KESTRELVANE_UPDATE_PUBKEY (default
// the key the build was configured with).
Settings settings_from_env();

// Semantic versions: <0, 0 or >0. A pre-release sorts before its release; a text that is no
// version sorts before every version.
int compare_versions(std::string_view a, std::string_view b);

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The manifest's update when its version is strictly newer than `current`; nothing otherwise.
// A newer manifest without an entry for this platform is an error.
kv::Result<std::optional<Update>> parse_manifest(std::string_view text, std::string_view current);

// Fetches the manifest (https, or http to a loopback host) and parses it.
kv::Result<std::optional<Update>> check(const Settings& settings, std::string_view current);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from its base64-wrapped two-line text, the two-line text, or the bare key line.
kv::Result<PublicKey> parse_public_key(std::string_view text);

// Checks a minisign signature text (or its base64) over `data`: plain ("Ed") or BLAKE2b-512
// prehashed ("ED"), the key id, and the global signature over the trusted comment. The trusted
// comment when all holds; every failure is kSignatureFailed.
kv::Result<std::string> verify(const PublicKey& key, std::string_view signature, std::span<const std::uint8_t> data);

// A verified trusted comment names what was signed: among its blank-separated fields
// "version:<version>" and "platform:<kPlatform>", so a package signed for one release cannot be
// installed as another. Else kWrongRelease.
inline constexpr std::string_view kWrongRelease = "The update package is signed for another version or platform";
kv::Result<void> check_signed_release(std::string_view trusted_comment, std::string_view version);

// Download progress: the content length once known (0 when the server gives none), then each
// chunk's length.
struct Progress {
  std::function<void(std::uint64_t content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
};

// The whole package (https, or http to a loopback host), at most 512 MiB; a larger
// Content-Length is refused before the body is read.
kv::Result<std::vector<std::uint8_t>> download(const std::string& url, const Progress& progress);

// Writes `bytes` to a temporary file beside `target`, syncs it, makes it executable and renames
// it over `target`; on failure `target` is unchanged.
kv::Result<void> replace_executable(const std::string& target, std::span<const std::uint8_t> bytes);

}  // namespace shell::updater
