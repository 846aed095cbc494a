/*
 * Wraps OpenSSL's block coder for standard padded base64. Decoding checks length, alphabet and
 * padding itself before the library call, so that an error can name the offset.
 */
#include "crypto/base64.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace crypto {
namespace {

// The 6-bit value of an alphabet character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The extra byte is for the terminator EVP_EncodeBlock writes; the resize drops it. Five bytes
  // need 4 * 2 + 1 = 9, of which 8 remain.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

kv::Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Keeps the size within the int that EVP_DecodeBlock takes.
  if (text.size() > (1u << 30)) return std::unexpected(std::string("text too long"));
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - pad;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i >= data_end) continue;
    if (text[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
    if (sextet(text[i]) < 0) return std::unexpected(fmt::format("invalid character at offset {}", i));
  }
  // The bits below the last whole byte must be zero, or two texts would give the same bytes.
  if (pad > 0) {
    int last = sextet(text[data_end - 1]);
    // One "=" leaves two unused bits, two leave four: "QQ==" passes (16 & 0xF is 0), while "QR=="
    // is refused (17 & 0xF is 1).
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0))
      return std::unexpected(fmt::format("non-zero trailing bits at offset {}", data_end - 1));
  }
  std::vector<std::uint8_t> out(3 * (text.size() / 4));
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::unexpected(std::string("invalid base64"));
  // EVP_DecodeBlock counts padding as zero bytes, so "QQ==" yields three bytes and is cut to one.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace crypto
