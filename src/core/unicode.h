// Unicode text helpers over UTF-8: decoding, white space, and full case mapping (the C library's
// UTF-8 tables plus the multi-character mappings). Invalid bytes pass through unchanged.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// One decoded character: its code point and byte length. An invalid byte decodes as itself
// with `valid` false and length 1.
struct Utf8Char {
  char32_t code = 0;
  std::size_t size = 1;
  bool valid = true;
};
// The character that starts at byte `pos` of `text` (pos < text.size()).
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);
// Appends the UTF-8 bytes of `c`.
void append_utf8(std::string& out, char32_t c);
// The length of the longest prefix of `text` of at most `max` bytes that does not end inside a
// UTF-8 sequence.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `text` without leading and trailing White_Space (an invalid byte counts as text).
std::string_view trim_unicode_space(std::string_view text);

// Full lower-casing (İ becomes "i\u0307"; a word-final capital sigma becomes ς).
std::string lower_text(std::string_view text);
// Full upper-casing (ß becomes "SS", ﬁ becomes "FI").
std::string upper_text(std::string_view text);
// A-Z lower-cased, every other byte unchanged, whatever the locale.
std::string ascii_lower(std::string_view text);

}  // namespace core
