// Reply bodies of the outgoing HTTP clients (web functions, chat completions): a capped read
// into memory, decoding to UTF-8 by the Content-Type charset, and the short excerpt that error
// texts carry. Pure apart from the curl write callback's own sink; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// Largest body kept in memory; a longer one ends the transfer.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;
// Longest body excerpt in an error text, in bytes before the cut mark.
inline constexpr std::size_t kMaxErrorTextBytes = 4u << 10;
// What follows an excerpt that was cut.
inline constexpr std::string_view kCutMark = "\u2026 [cut]";

// The sink of one transfer: bytes up to `limit`; `overflowed` once more arrived.
struct CappedBody {
  std::string bytes;
  std::size_t limit = kMaxReplyBytes;
  bool overflowed = false;
};

// A CURLOPT_WRITEFUNCTION for a CappedBody in CURLOPT_WRITEDATA: refuses the chunk that would
// pass the limit, so curl stops with CURLE_WRITE_ERROR.
std::size_t capped_write(char* data, std::size_t size, std::size_t n, void* sink);

// The text of "{limit} bytes" overflow, for read-error texts.
std::string overflow_text(std::size_t limit);

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The body as UTF-8: a charset of the windows-1252 family (ISO-8859-1, latin1, US-ASCII,
// windows-1252, as browsers read them) is converted byte by byte; any other charset or none is
// read as UTF-8 with bad sequences replaced.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// `text` fit for an error text and a database column: NUL characters dropped, at most
// `max_bytes` bytes cut at a character boundary and then followed by kCutMark. `cut` forces
// the mark (the body was already cut while reading).
std::string error_excerpt(std::string_view text, std::size_t max_bytes = kMaxErrorTextBytes, bool cut = false);

}  // namespace net
