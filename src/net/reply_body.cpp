/*
 * Collects a reply under a byte cap, turns it into UTF-8 and shortens it for error texts.
 * capped_write fills a CappedBody while the transfer runs; afterwards decode_text picks the
 * conversion from the Content-Type, and error_excerpt trims text that is already decoded.
 */
#include "net/reply_body.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/unicode.h"

namespace net {
namespace {

// windows-1252 at 0x80..0x9F; the five unassigned bytes keep their own code point.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The charset parameter of a Content-Type, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // Lower-casing first lets any spelling match: `text/html; Charset="Latin1"; x=1` gives latin1.
  const std::string ct = core::ascii_lower(content_type);
  const auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string charset = ct.substr(at + 8);
  std::erase(charset, '"');
  return charset.substr(0, charset.find_first_of("; \t"));
}

}  // namespace

std::size_t capped_write(char* data, std::size_t size, std::size_t n, void* sink) {
  auto& body = *static_cast<CappedBody*>(sink);
  const std::size_t len = size * n;
  // The stored size never passes the limit, so the subtraction below cannot wrap. With limit 10
  // and 8 bytes held, a chunk of 2 fits, while a chunk of 5 leaves its first 2 bytes and returns
  // 0.
  if (body.bytes.size() + len > body.limit) {
    body.bytes.append(data, body.limit - body.bytes.size());
    body.overflowed = true;
    return 0;
  }
  body.bytes.append(data, len);
  return len;
}

std::string overflow_text(std::size_t limit) { return fmt::format("reply body larger than {} bytes", limit); }

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto ch = core::decode_utf8_at(in, i);
    if (ch.valid)
      out.append(in.substr(i, ch.size));
    else
      out += "\xEF\xBF\xBD";
    // Bad sequences advance too, so the loop relies on a size of at least 1.
    i += ch.size;
  }
  return out;
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252" ||
      charset == "cp1252" || charset == "ascii") {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // Byte 0x80 becomes U+20AC through the table; 0xE9 is outside it and becomes U+00E9.
    for (unsigned char c : bytes) core::append_utf8(out, c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : char32_t{c});
    return out;
  }
  return utf8_lossy(bytes);
}

std::string error_excerpt(std::string_view text, std::size_t max_bytes, bool cut) {
  std::string clean;
  clean.reserve(std::min(text.size(), max_bytes));
  for (char c : text)
    if (c != '\0') clean += c;
  // Measured after the NULs are gone, so they use up none of the limit; the cut mark comes on top
  // of it.
  const std::size_t keep = core::utf8_prefix_length(clean, max_bytes);
  if (keep < clean.size()) {
    clean.resize(keep);
    cut = true;
  }
  if (cut) clean += kCutMark;
  return clean;
}

}  // namespace net
