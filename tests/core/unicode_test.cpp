/*
 * Checks full Unicode case mapping, UTF-8 decoding at an offset and the White_Space property. The
 * case tests compare whole strings, because a mapping can change the length of the text or depend
 * on neighbouring letters. Malformed bytes are part of the contract: lower-casing copies them and
 * the decoder reports them one at a time.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(LowerText, FullUnicodeLowerCasing) {
  // The invalid-byte row is split into adjacent literals because a hex escape takes every hex
  // digit after it, so A and B would be read as part of \xff.
  const Case cases[] = {
      {"ADMIN", "admin"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"İstanbul", "i\u0307stanbul"},  // one character becomes two
      {"ΟΔΟΣ ΣΑ", "οδος σα"},          // final sigma only at a word end
      {"Σ", "σ"},
      {"ǅ", "ǆ"},
      {"\U00010400", "\U00010428"},  // Deseret, outside the BMP
      {"ᏣᎳᎩ", "ꮳꮃꭹ"},             // Cherokee lowers to the supplement block
      {"\xff" "AB\xc3", "\xff" "ab\xc3"},  // invalid bytes pass through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::lower_text(c.input), c.expected) << c.input;
}

// Upper-casing can lengthen the text: ß gives two letters and ΐ gives three code points.
TEST(UpperText, FullUnicodeUpperCasing) {
  const Case cases[] = {
      {"straße", "STRASSE"}, {"ﬁne", "FINE"}, {"ǆ", "Ǆ"},        {"ŉ", "\u02BCN"},
      {"ΐ", "\u0399\u0308\u0301"}, {"éa", "ÉA"}, {"\U00010428", "\U00010400"}, {"1-2", "1-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::upper_text(c.input), c.expected) << c.input;
}

// A malformed sequence yields its first raw byte as the code, with size 1 and valid false. Even
// the two-byte cut-off E2 82 advances by one, so a caller stepping by size resumes at the next
// byte.
TEST(DecodeUtf8, RejectsMalformedSequences) {
  struct D {
    std::string text;
    char32_t code;
    std::size_t size;
    bool valid;
  };
  const D cases[] = {
      {"a", U'a', 1, true},
      {"é", U'é', 2, true},
      {"€", U'€', 3, true},
      {"\U0001F600", U'\U0001F600', 4, true},
      {"\xc0\xaf", 0xC0, 1, false},          // overlong
      {"\xed\xa0\x80", 0xED, 1, false},      // surrogate
      {"\xe2\x82", 0xE2, 1, false},          // cut short
      {"\xf4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
      {"\x80", 0x80, 1, false},
  };
  for (const auto& c : cases) {
    auto ch = core::decode_utf8_at(c.text, 0);
    EXPECT_EQ(ch.code, c.code);
    EXPECT_EQ(ch.size, c.size);
    EXPECT_EQ(ch.valid, c.valid);
  }
}

TEST(UnicodeSpace, WhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(core::is_unicode_space(c)) << std::hex << unsigned(c);
  // Near misses: zero-width space, byte order mark and U+180E look blank but lack the property,
  // and NUL is not space either.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'_', U'\0'})
    EXPECT_FALSE(core::is_unicode_space(c)) << std::hex << unsigned(c);
}

}  // namespace
