// Encryption of stored secrets: AES-256-GCM under one process-wide master key, written as
// "enc2:" + base64(nonce | ciphertext | tag). Also reads the older "enc:" form (tenant key)
// and plain values. The master key is set once before the first command; every operation
// here may then run on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace crypto {

struct CryptoError {
  enum class Kind : std::uint8_t {
    EncryptionFailed,
    DecryptionFailed,
    InvalidKeySize,
    Base64,
    InvalidFormat,
    MasterKeyNotInitialized,
  };
  Kind kind = Kind::InvalidFormat;
  std::string detail;  // for EncryptionFailed, DecryptionFailed and Base64; never key material

  static CryptoError encryption_failed(std::string d) { return {Kind::EncryptionFailed, std::move(d)}; }
  static CryptoError decryption_failed(std::string d) { return {Kind::DecryptionFailed, std::move(d)}; }
  static CryptoError invalid_key_size() { return {Kind::InvalidKeySize, {}}; }
  static CryptoError base64(std::string d) { return {Kind::Base64, std::move(d)}; }
  static CryptoError invalid_format() { return {Kind::InvalidFormat, {}}; }
  static CryptoError master_key_not_initialized() { return {Kind::MasterKeyNotInitialized, {}}; }

  // "Encryption failed: {detail}", "Invalid key size", "Master key not initialized", ...
  std::string text() const;

  bool operator==(const CryptoError&) const = default;
};

template <class T>
using CryptoResult = kv::Result<T, CryptoError>;

// Sets the master key from MASTER_ENCRYPTION_KEY (base64 of 32 bytes) and checks it with a
// round trip. An empty setting leaves no key (with a warning) and succeeds. Call once, first
// thing in the setup hook.
CryptoResult<void> init_master_key();
// The same with the setting's text given.
CryptoResult<void> init_master_key_from(std::string_view setting);

// "enc2:" text of `plaintext` under `key`, with a fresh random nonce.
CryptoResult<std::string> encrypt_field(std::string_view plaintext, std::span<const std::uint8_t, 32> key);
// The plaintext of base64 text (without its prefix) under `key`, which must be 32 bytes.
CryptoResult<std::string> decrypt_field(std::string_view base64_text, std::span<const std::uint8_t> key);

// The column value for a secret: none for an absent or empty text, an "enc:"/"enc2:" value
// kept as it is when it reads back with decrypt_stored_value (so a value read from storage
// can be saved again), anything else encrypted under the master key. `tenant_key` may be
// empty when the caller has none; "enc:" values are then encrypted again.
CryptoResult<std::optional<std::string>> encrypt_stored_value(const std::optional<std::string>& text,
                                                              std::span<const std::uint8_t> tenant_key);

// A secret typed by a user, always encrypted under the master key ("enc2:"), even when it
// looks like ciphertext; none for an absent or empty text.
CryptoResult<std::optional<std::string>> encrypt_secret(const std::optional<std::string>& plain);

// Whether a text carries one of the stored-value prefixes ("enc:", "enc2:").
bool looks_encrypted(std::string_view text);

// The column value for a secret a caller sent, given the value stored for the same field:
// none for an absent or empty text; the stored value kept when it was sent back unchanged
// and looks encrypted; any other text encrypted as with encrypt_secret.
CryptoResult<std::optional<std::string>> secret_for_storage(const std::optional<std::string>& sent,
                                                            const std::optional<std::string>& stored);

// The secret of a column value: "enc2:" under the master key, "enc:" under the tenant's key,
// any other text as it is; none for an absent or empty value.
CryptoResult<std::optional<std::string>> decrypt_stored_value(const std::optional<std::string>& stored,
                                                              std::span<const std::uint8_t> tenant_key);

// Tests only: puts the master key slot back to its first, unset state.
void reset_master_key_for_tests();

}  // namespace crypto
