/*
 * Draws random bytes from OpenSSL and prints them as hex, either in UUID layout or as one plain
 * run.
 */
#include "core/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace core {

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // the OS random source is required
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // 10: 0xAB turns into 0x4B and 0xFF into 0xBF.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    // Replaces every byte, keeping the low eight bits of each draw.
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char x : b) fmt::format_to(std::back_inserter(out), "{:02x}", x);
  return out;
}

}  // namespace core
