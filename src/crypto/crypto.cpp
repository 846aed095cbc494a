/*
 * Seals secrets for storage and opens them again, with one process-wide key for new values.
 * encrypt_field and decrypt_field do the cipher work under a key they are given; the functions for
 * column values sit on top of them, choose the key and treat absent or empty text as no value. The
 * master key lives in one slot, which init_master_key_from fills at start-up and master_key()
 * reads; until it is filled, new secrets cannot be encrypted. Failures come back as CryptoError
 * values, passed up with TRY.
 */
#include "crypto/crypto.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/settings.h"
#include "core/unicode.h"
#include "crypto/base64.h"

namespace crypto {
namespace {

using Key = std::array<std::uint8_t, 32>;

// Nonce and tag add 28 bytes to a plaintext: 5 bytes become 33, which is 44 base64 characters and
// 49 with the prefix. Stored values depend on both sizes, so changing either makes them
// unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kCurrentPrefix = "enc2:";
// Not a prefix of "enc2:", whose fourth character is '2' and not ':', so the two forms can be
// tested in either order.
constexpr std::string_view kTenantPrefix = "enc:";
constexpr std::string_view kSelfTestText = "kestrelvane-keytest";
constexpr std::string_view kAuthFailed = "authentication failed";

// The master key slot: written under `write_mutex` (once, at start-up), read without a lock.
// The key bytes are stored before `state` turns Set and never change afterwards.
enum class SlotState : int { Unset, None, Set };
struct MasterSlot {
  std::mutex write_mutex;
  std::atomic<SlotState> state{SlotState::Unset};
  Key key{};
};

// A function-local static is built once, on first use, even when several threads arrive together.
MasterSlot& slot() {
  static MasterSlot s;
  return s;
}

// The master key, when one is installed.
const Key* master_key() {
  MasterSlot& s = slot();
  // The acquire load pairs with the release store in init_master_key_from: a thread that sees Set
  // also sees all 32 key bytes. Unset and None both give null, so callers report the same error
  // for them. The pointer leads into the slot and is not a copy.
  return s.state.load(std::memory_order_acquire) == SlotState::Set ? &s.key : nullptr;
}

// Cleanses a byte buffer on scope exit.
template <class Buffer>
struct Wipe {
  // A reference, so the guard must be declared after its buffer and is then destroyed before it.
  // Size and address are read at that moment; a buffer that was moved from would no longer lead to
  // the bytes to clear.
  Buffer& b;
  ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The newest OpenSSL error of this thread, or `fallback`; the queue is left empty.
std::string cipher_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Entries left in this thread's queue would turn up in the message of a later, unrelated
  // failure.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The offset of the first byte that is not part of valid UTF-8, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  // The loop has no step of its own: a valid character moves i by its encoded length, so "é!" is
  // tested at offsets 0 and 2. Empty text counts as valid.
  for (std::size_t i = 0; i < text.size();) {
    auto c = core::decode_utf8_at(text, i);
    if (!c.valid) return i;
    i += c.size;
  }
  return std::nullopt;
}

// Seals a fixed text and opens it through the same two functions that real values use.
// decrypt_field expects text without its prefix, so the prefix is checked and cut off in between.
CryptoResult<void> self_test(const Key& key) {
  auto sealed = TRY(encrypt_field(kSelfTestText, key));
  if (!sealed.starts_with(kCurrentPrefix)) return std::unexpected(CryptoError::invalid_format());
  auto opened = TRY(decrypt_field(std::string_view(sealed).substr(kCurrentPrefix.size()), key));
  if (opened != kSelfTestText) return std::unexpected(CryptoError::encryption_failed("Self-test roundtrip failed"));
  return {};
}

}  // namespace

std::string CryptoError::text() const {
  switch (kind) {
    case Kind::EncryptionFailed: return "Encryption failed: " + detail;
    case Kind::DecryptionFailed: return "Decryption failed: " + detail;
    case Kind::InvalidKeySize: return "Invalid key size";
    case Kind::Base64: return "Base64 decode error: " + detail;
    case Kind::InvalidFormat: return "Invalid encrypted format";
    case Kind::MasterKeyNotInitialized: return "Master key not initialized";
  }
  // Every enumerator returns above; this line serves only a kind value outside the enumeration.
  return "Invalid encrypted format";
}

CryptoResult<void> init_master_key() { return init_master_key_from(core::env("MASTER_ENCRYPTION_KEY").value_or("")); }

CryptoResult<void> init_master_key_from(std::string_view setting) {
  // Text that is not valid UTF-8 is handled like an empty setting: it leads to the warning and to
  // success without a key, not to a base64 error.
  std::string_view text = invalid_utf8_at(setting) ? std::string_view{} : core::trim_unicode_space(setting);
  MasterSlot& s = slot();
  if (text.empty()) {
    std::fputs("[crypto] WARNING: MASTER_ENCRYPTION_KEY not configured. Shared encryption will be unavailable.\n",
               stderr);
    std::lock_guard lock(s.write_mutex);
    // Only an unset slot becomes None, so an empty setting does not remove a key that is already
    // installed. None is also final: a later call with a good key finds the slot no longer Unset
    // and fails.
    if (s.state.load() == SlotState::Unset) s.state.store(SlotState::None, std::memory_order_release);
    return {};
  }

  auto decoded = base64_decode(text);
  if (!decoded) return std::unexpected(CryptoError::base64(decoded.error()));
  // Clears the decoded key on every way out from here, including the wrong-size return.
  Wipe wipe{*decoded};
  if (decoded->size() != 32) {
    std::fprintf(stderr, "[crypto] Invalid MASTER_ENCRYPTION_KEY size: %zu bytes (expected 32)\n", decoded->size());
    return std::unexpected(CryptoError::invalid_key_size());
  }
  {
    std::lock_guard lock(s.write_mutex);
    // Checked under the same lock that covers the write, so of two concurrent calls only one can
    // install its key.
    if (s.state.load() != SlotState::Unset)
      return std::unexpected(CryptoError::encryption_failed("Master key already initialized"));
    std::copy(decoded->begin(), decoded->end(), s.key.begin());
    // Must follow the copy: once Set is visible, other threads read the key without the lock.
    s.state.store(SlotState::Set, std::memory_order_release);
  }
  // The key stays installed even if this fails.
  TRY(self_test(s.key));
  std::puts("[crypto] Master key initialized and verified");
  return {};
}

CryptoResult<std::string> encrypt_field(std::string_view plaintext, std::span<const std::uint8_t, 32> key) {
  // The limit of 1 GiB keeps the length within int, which the OpenSSL calls below take.
  if (plaintext.size() > (1u << 30)) return std::unexpected(CryptoError::encryption_failed("plaintext too long"));
  // One buffer in the stored order, nonce, ciphertext, tag, so base64 can run over it in one pass.
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  Wipe wipe{out};
  // Never encrypt with a nonce that did not come from the random source.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1)
    return std::unexpected(CryptoError::encryption_failed(cipher_error("random source unavailable")));

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::uint8_t* ct = out.data() + kNonceSize;
  // The order matters: the cipher is chosen first without a key, then the nonce length is set, and
  // only then are key and nonce given. The tag can be read only after the final step. GCM adds no
  // padding, so len + fin must equal the plaintext size. The first failing call ends the chain.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, in, static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      static_cast<std::size_t>(len + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + plaintext.size()) != 1)
    return std::unexpected(CryptoError::encryption_failed(cipher_error("cipher error")));
  return std::string(kCurrentPrefix) + base64_encode(out);
}

CryptoResult<std::string> decrypt_field(std::string_view base64_text, std::span<const std::uint8_t> key) {
  // The span has no fixed size because a tenant key may be empty. This check comes first, so a key
  // of the wrong size gives InvalidKeySize whatever the text holds.
  if (key.size() != 32) return std::unexpected(CryptoError::invalid_key_size());
  auto bytes = base64_decode(base64_text);
  if (!bytes) return std::unexpected(CryptoError::base64(bytes.error()));
  // Fewer than 12 bytes cannot hold a nonce and are a format error; 12 to 27 bytes lack a full tag
  // and count as failed authentication. Exactly 28 bytes is a valid length, that of an empty
  // plaintext.
  if (bytes->size() < kNonceSize) return std::unexpected(CryptoError::invalid_format());
  if (bytes->size() < kNonceSize + kTagSize) return std::unexpected(CryptoError::decryption_failed(std::string(kAuthFailed)));

  // Cannot wrap below zero after the checks above. For 33 bytes n is 5, and the tag starts at
  // offset 17.
  const std::size_t n = bytes->size() - kNonceSize - kTagSize;
  const std::uint8_t* nonce = bytes->data();
  const std::uint8_t* ct = nonce + kNonceSize;
  std::uint8_t tag[kTagSize];
  // Copied because the control call that sets the tag takes a non-const pointer.
  std::copy(ct + n, ct + n + kTagSize, tag);
  std::string plain(n, '\0');
  Wipe wipe{plain};
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
    return std::unexpected(CryptoError::decryption_failed(cipher_error("cipher error")));
  // The update writes plaintext into the buffer before the tag has been checked; only the final
  // call confirms it. On failure the buffer is wiped and just the error leaves the function.
  if (EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    // OpenSSL compares the tag in constant time; a mismatch leaves no error code.
    ERR_clear_error();
    return std::unexpected(CryptoError::decryption_failed(std::string(kAuthFailed)));
  }
  if (auto bad = invalid_utf8_at(plain))
    return std::unexpected(CryptoError::decryption_failed(fmt::format("invalid UTF-8 sequence at byte {}", *bad)));
  // A copy is returned so that plain still holds its bytes when the guard clears it.
  std::string result = plain;
  return result;
}

CryptoResult<std::optional<std::string>> encrypt_stored_value(const std::optional<std::string>& text,
                                                              std::span<const std::uint8_t> tenant_key) {
  if (!text || text->empty()) return std::nullopt;
  // A value that is already ciphertext is kept only if it reads back; a plain text that
  // merely starts with a prefix is encrypted like any other.
  if (text->starts_with(kCurrentPrefix) || text->starts_with(kTenantPrefix)) {
    // A trial decryption decides, not the prefix: "enc:hello" does not open and is encrypted as
    // plain text. An "enc:" value that opens under the tenant key is kept even when no master key
    // is installed.
    if (auto back = decrypt_stored_value(text, tenant_key); back && *back) {
      // Only the success of the decryption was needed, so the recovered secret is cleared at once.
      OPENSSL_cleanse(back->value().data(), back->value().size());
      return text;
    }
  }
  const Key* key = master_key();
  if (!key) return std::unexpected(CryptoError::master_key_not_initialized());
  return TRY(encrypt_field(*text, *key));
}

CryptoResult<std::optional<std::string>> encrypt_secret(const std::optional<std::string>& plain) {
  if (!plain || plain->empty()) return std::nullopt;
  const Key* key = master_key();
  if (!key) return std::unexpected(CryptoError::master_key_not_initialized());
  return TRY(encrypt_field(*plain, *key));
}

bool looks_encrypted(std::string_view text) {
  // Looks at the prefix alone, so "enc:hello" passes although it cannot be decrypted.
  return text.starts_with(kTenantPrefix) || text.starts_with(kCurrentPrefix);
}

CryptoResult<std::optional<std::string>> secret_for_storage(const std::optional<std::string>& sent,
                                                            const std::optional<std::string>& stored) {
  if (!sent || sent->empty()) return std::nullopt;
  // Both conditions are needed. An unchanged plain value is encrypted now, and text that looks
  // like ciphertext but differs from the stored value is encrypted as ordinary text. An absent
  // stored value never equals the sent one.
  if (looks_encrypted(*sent) && sent == stored) return sent;
  return encrypt_secret(sent);
}

CryptoResult<std::optional<std::string>> decrypt_stored_value(const std::optional<std::string>& stored,
                                                              std::span<const std::uint8_t> tenant_key) {
  if (!stored || stored->empty()) return std::nullopt;
  std::string_view s = *stored;
  // Once a prefix matches, a failure is returned as an error; the text is not handed back as a
  // plain value.
  if (s.starts_with(kCurrentPrefix)) {
    const Key* key = master_key();
    if (!key) return std::unexpected(CryptoError::master_key_not_initialized());
    return TRY(decrypt_field(s.substr(kCurrentPrefix.size()), *key));
  }
  if (s.starts_with(kTenantPrefix)) return TRY(decrypt_field(s.substr(kTenantPrefix.size()), tenant_key));
  return stored;
}

void reset_master_key_for_tests() {
  MasterSlot& s = slot();
  std::lock_guard lock(s.write_mutex);
  // Turns the slot off before clearing the key, so later master_key() calls get null. No thread
  // may still be using a pointer it got earlier.
  s.state.store(SlotState::Unset, std::memory_order_release);
  OPENSSL_cleanse(s.key.data(), s.key.size());
}

}  // namespace crypto
