/*
 * Decodes and encodes UTF-8 and builds trimming and case mapping on top. The mapping functions
 * walk the text one decoded character at a time, handle the characters whose result depends on
 * context or is longer than one code point, and send the others through the C library's
 * single-character tables before encoding them again. An undecodable byte is reported with length
 * 1, so each loop copies or skips it and still moves forward. The one piece of shared state is the
 * locale handle, created on first use.
 */
#include "core/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace core {
namespace {

// The C library's UTF-8 character tables, loaded once, never installed as the process
// locale. Null when the system has no UTF-8 C locale; mapping then covers ASCII only.
locale_t utf8_ctype() {
  // Initialisation of a function-level static runs once even when several threads arrive together.
  // The handle is kept for the life of the process.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Systems spell the locale's name differently; the second spelling is tried when the first is
    // not found.
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t simple_lower(char32_t c) {
  // ASCII is mapped without the tables, so it works even when no locale could be loaded.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t l = utf8_ctype();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

char32_t simple_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t l = utf8_ctype();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

// A letter with case: it has a mapping, or the tables call it upper or lower case.
bool is_cased(char32_t c) {
  if (simple_lower(c) != c || simple_upper(c) != c) return true;
  locale_t l = utf8_ctype();
  return l && (iswlower_l(static_cast<wint_t>(c), l) || iswupper_l(static_cast<wint_t>(c), l));
}


// One row of the table below. `text` points to a string literal, so it stays valid for the whole
// run and nobody frees it.
struct Special {
  char32_t code;
  const char* text;
};

// Upper-case mappings to more than one character (Unicode SpecialCasing, unconditional part).
constexpr Special kUpperSpecial[] = {
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"},
    {0x1F54, "\u03A5\u0313\u0301"},
    {0x1F56, "\u03A5\u0313\u0342"},
    {0x1F80, "\u1F08\u0399"},
    {0x1F81, "\u1F09\u0399"},
    {0x1F82, "\u1F0A\u0399"},
    {0x1F83, "\u1F0B\u0399"},
    {0x1F84, "\u1F0C\u0399"},
    {0x1F85, "\u1F0D\u0399"},
    {0x1F86, "\u1F0E\u0399"},
    {0x1F87, "\u1F0F\u0399"},
    {0x1F88, "\u1F08\u0399"},
    {0x1F89, "\u1F09\u0399"},
    {0x1F8A, "\u1F0A\u0399"},
    {0x1F8B, "\u1F0B\u0399"},
    {0x1F8C, "\u1F0C\u0399"},
    {0x1F8D, "\u1F0D\u0399"},
    {0x1F8E, "\u1F0E\u0399"},
    {0x1F8F, "\u1F0F\u0399"},
    {0x1F90, "\u1F28\u0399"},
    {0x1F91, "\u1F29\u0399"},
    {0x1F92, "\u1F2A\u0399"},
    {0x1F93, "\u1F2B\u0399"},
    {0x1F94, "\u1F2C\u0399"},
    {0x1F95, "\u1F2D\u0399"},
    {0x1F96, "\u1F2E\u0399"},
    {0x1F97, "\u1F2F\u0399"},
    {0x1F98, "\u1F28\u0399"},
    {0x1F99, "\u1F29\u0399"},
    {0x1F9A, "\u1F2A\u0399"},
    {0x1F9B, "\u1F2B\u0399"},
    {0x1F9C, "\u1F2C\u0399"},
    {0x1F9D, "\u1F2D\u0399"},
    {0x1F9E, "\u1F2E\u0399"},
    {0x1F9F, "\u1F2F\u0399"},
    {0x1FA0, "\u1F68\u0399"},
    {0x1FA1, "\u1F69\u0399"},
    {0x1FA2, "\u1F6A\u0399"},
    {0x1FA3, "\u1F6B\u0399"},
    {0x1FA4, "\u1F6C\u0399"},
    {0x1FA5, "\u1F6D\u0399"},
    {0x1FA6, "\u1F6E\u0399"},
    {0x1FA7, "\u1F6F\u0399"},
    {0x1FA8, "\u1F68\u0399"},
    {0x1FA9, "\u1F69\u0399"},
    {0x1FAA, "\u1F6A\u0399"},
    {0x1FAB, "\u1F6B\u0399"},
    {0x1FAC, "\u1F6C\u0399"},
    {0x1FAD, "\u1F6D\u0399"},
    {0x1FAE, "\u1F6E\u0399"},
    {0x1FAF, "\u1F6F\u0399"},
    {0x1FB2, "\u1FBA\u0399"},
    {0x1FB3, "\u0391\u0399"},
    {0x1FB4, "\u0386\u0399"},
    {0x1FB6, "\u0391\u0342"},
    {0x1FB7, "\u0391\u0342\u0399"},
    {0x1FBC, "\u0391\u0399"},
    {0x1FC2, "\u1FCA\u0399"},
    {0x1FC3, "\u0397\u0399"},
    {0x1FC4, "\u0389\u0399"},
    {0x1FC6, "\u0397\u0342"},
    {0x1FC7, "\u0397\u0342\u0399"},
    {0x1FCC, "\u0397\u0399"},
    {0x1FD2, "\u0399\u0308\u0300"},
    {0x1FD3, "\u0399\u0308\u0301"},
    {0x1FD6, "\u0399\u0342"},
    {0x1FD7, "\u0399\u0308\u0342"},
    {0x1FE2, "\u03A5\u0308\u0300"},
    {0x1FE3, "\u03A5\u0308\u0301"},
    {0x1FE4, "\u03A1\u0313"},
    {0x1FE6, "\u03A5\u0342"},
    {0x1FE7, "\u03A5\u0308\u0342"},
    {0x1FF2, "\u1FFA\u0399"},
    {0x1FF3, "\u03A9\u0399"},
    {0x1FF4, "\u038F\u0399"},
    {0x1FF6, "\u03A9\u0342"},
    {0x1FF7, "\u03A9\u0342\u0399"},
    {0x1FFC, "\u03A9\u0399"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"},
    {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};

// Binary search, so the table has to stay in ascending order of `code`; a row added out of order
// could be missed. Null means no multi-character mapping, and upper_text then uses simple_upper.
const char* upper_special(char32_t c) {
  auto it = std::lower_bound(std::begin(kUpperSpecial), std::end(kUpperSpecial), c,
                             [](const Special& s, char32_t v) { return s.code < v; });
  return (it != std::end(kUpperSpecial) && it->code == c) ? it->text : nullptr;
}

// Has two lower-case forms, 0x03C3 and the word-final 0x03C2, which a one-to-one mapping cannot
// choose between.
constexpr char32_t kCapitalSigma = 0x03A3;

// Capital sigma after a cased letter and not before one (case-ignorable characters such as
// apostrophes are not skipped over).
bool is_final_sigma(std::string_view text, std::size_t next, bool after_cased) {
  // `next` is the byte position after the sigma. A sigma that stands alone or begins a word has no
  // cased letter before it and takes the ordinary form.
  if (!after_cased) return false;
  if (next >= text.size()) return true;
  auto ch = decode_utf8_at(text, next);
  // An invalid byte ends the word just as a space does.
  return !(ch.valid && is_cased(ch.code));
}

}  // namespace

// The first byte's high bits tell the length and each later byte carries six bits: 0xDF becomes
// 0xC3 (0xC0 | 3) and 0x9F (0x80 | 0x1F). The range of `c` is not checked here, so callers pass a
// real code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // Looks at the first byte left out: if it is a continuation byte, the cut would split a
  // character, so the end moves back to that character's first byte. For the bytes 61 C3 A9 and a
  // limit of 2, A9 moves the end to 1.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  // Length 1 lets a caller resume at the very next byte, so one bad byte does not swallow the
  // valid characters after it.
  const Utf8Char invalid{b0, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size;
  char32_t code;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, 0x80 to 0xBF are continuation bytes, and bytes
  // from 0xF5 up would exceed 0x10FFFF; they all end in the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // the text.
  if (pos + size > text.size()) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid;
    // For E2 82 AC the code grows from 0x02 to 0x82 to 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: E0 80 80 decodes to 0, below the three-byte
  // minimum, F4 90 80 80 to 0x110000, and ED A0 80 to the surrogate 0xD800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return invalid;
  return {code, size, true};
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before 0x200B, the zero width space, which lacks the White_Space property.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto c = decode_utf8_at(text, begin);
    if (!c.valid || !is_unicode_space(c.code)) break;
    begin += c.size;
  }
  // The decoder only reads forward, so the end is found by scanning on and remembering where the
  // last non-space character stopped. Inner spaces are kept, and a text of spaces alone gives an
  // empty view. The result points into `text`, which has to outlive it.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    auto c = decode_utf8_at(text, pos);
    pos += c.size;
    if (!c.valid || !is_unicode_space(c.code)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Whether the character just before the current one is cased; only the sigma branch reads it.
  bool after_cased = false;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = decode_utf8_at(text, i);
    if (!ch.valid) {
      out += text[i];
    } else if (ch.code == 0x0130) {
      // The full mapping is two code points, which simple_lower cannot return.
      out += "i\u0307";
    } else if (ch.code == kCapitalSigma) {
      append_utf8(out, is_final_sigma(text, i + ch.size, after_cased) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(ch.code));
    }
    // Updated after the branches, because the sigma branch needs the state left by the character
    // before. In "ΑΣ" the alpha sets it and the text then ends, so the sigma becomes 0x03C2.
    after_cased = ch.valid && is_cased(ch.code);
    i += ch.size;
  }
  return out;
}

std::string upper_text(std::string_view text) {
  std::string out;
  // Just a first guess, since the result can be longer: 0x0390 takes two bytes and its upper-case
  // form six.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto ch = decode_utf8_at(text, i);
    if (!ch.valid) {
      out += text[i];
    } else if (const char* special = upper_special(ch.code)) {
      out += special;
    } else {
      append_utf8(out, simple_upper(ch.code));
    }
    i += ch.size;
  }
  return out;
}

}  // namespace core
