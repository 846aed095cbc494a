// Stored-secret encryption: the "enc2:" form under the master key, the older "enc:" form under
// a tenant key, plain values, the master key set-up and the error texts callers show.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "crypto/base64.h"
#include "crypto/crypto.h"
#include "keystore/keystore.h"


namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is first + i, reduced to eight bits by the cast, so a key is reproducible and its bytes
// differ from one another.
Bytes bytes_of(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// The three keys cover 0x40-0x5f, 0x90-0xaf and 0x10-0x2f. They share no byte, so a value opened
// under the wrong one cannot pass by chance.
const Bytes kMaster = bytes_of(32, 0x40);
const Bytes kTenant = bytes_of(32, 0x90);
const Bytes kOther = bytes_of(32, 0x10);

// Needs at least 32 bytes in b and does not check. The span only views them, so the vector must
// outlive its use.
std::span<const std::uint8_t, 32> key32(const Bytes& b) { return std::span<const std::uint8_t, 32>(b.data(), 32); }

// Folds the three outcomes, error, no value and value, into one string, so that tables can compare
// them with a single expected text. An error message can't be mistaken for a decrypted value
// because of the prefix.
std::string text_of(const crypto::CryptoResult<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().text();
  return r->has_value() ? "value: " + **r : "none";
}

// Every test starts from the unset master key; most then install kMaster.
class Crypto : public ::testing::Test {
 protected:
  // The master key lives outside the fixture and survives from test to test. It is cleared on both
  // sides so that neither an earlier test nor this one leaves a key behind.
  void SetUp() override { crypto::reset_master_key_for_tests(); }
  void TearDown() override { crypto::reset_master_key_for_tests(); }

  // Goes through the real set-up path with a base64 setting and also pins the success line on
  // stdout. The ASSERTs leave only this helper: after a failure here the calling test still runs
  // on.
  void install_master(const Bytes& key = kMaster) {
    ::testing::internal::CaptureStdout();
    auto r = crypto::init_master_key_from(crypto::base64_encode(key));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(out, "[crypto] Master key initialized and verified\n");
  }
};

TEST_F(Crypto, StoredValuesRoundTripInTheCurrentFormWithAFreshNonce) {
  install_master();
  // The last text is built with an explicit length of 3; from the bare literal it would end at the
  // NUL and the embedded zero byte would go untested.
  const std::string texts[] = {"abc", "x", "Grüße, ✓ 漢字 🦅", std::string(1000, 's'), std::string("a\0b", 3)};
  for (const auto& plain : texts) {
    auto a = crypto::encrypt_stored_value(plain, kTenant);
    auto b = crypto::encrypt_stored_value(plain, kTenant);
    ASSERT_TRUE(a && b && *a && *b) << plain;
    EXPECT_TRUE((*a)->starts_with("enc2:")) << **a;
    // Five characters of prefix, then padded base64 of 28 + n bytes (nonce 12, tag 16). For "abc"
    // that is 31 bytes, 11 groups, 44 characters and 49 in all, the number checked after the loop.
    EXPECT_EQ((*a)->size(), 5 + 4 * ((28 + plain.size() + 2) / 3)) << plain;
    // Both calls seal the same text under the same key, so the outputs can differ only through the
    // nonce.
    EXPECT_NE(**a, **b) << "the same nonce was used twice";
    EXPECT_EQ(text_of(crypto::decrypt_stored_value(*a, kTenant)), "value: " + plain);
    EXPECT_EQ(text_of(crypto::decrypt_stored_value(*b, {})), "value: " + plain) << "enc2 needs no tenant key";
    // The layout is nonce | ciphertext | tag.
    auto raw = crypto::base64_decode(std::string_view(**a).substr(5));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
  }
  EXPECT_EQ(crypto::encrypt_field("abc", key32(kMaster))->size(), 49u);
}

// A published AES-256-GCM vector (all-zero key and nonce, one zero block) in the "enc:" layout
// proves the byte order and the cipher agree with other implementations.
TEST_F(Crypto, ReadsTheStandardCipherLayout) {
  const Bytes ct_and_tag = {0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e, 0x07, 0x4e, 0xc5, 0xd3, 0xba, 0xf3, 0x9d, 0x18,
                            0xd0, 0xd1, 0xc8, 0xa7, 0x99, 0x99, 0x6b, 0xf0, 0x26, 0x5b, 0x98, 0xb5, 0xd4, 0x8a, 0xb9, 0x19};
  // The nonce fills the first 12 bytes. The 32 bytes appended after it are 16 of ciphertext and 16
  // of tag, which is why the expected plaintext is 16 bytes long.
  Bytes sealed(12, 0);
  sealed.insert(sealed.end(), ct_and_tag.begin(), ct_and_tag.end());
  auto r = crypto::decrypt_stored_value("enc:" + crypto::base64_encode(sealed), Bytes(32, 0));
  EXPECT_EQ(text_of(r), "value: " + std::string(16, '\0'));
}

// An "enc:" value under the tenant key that keys.dat holds, after a restart of the store.
TEST_F(Crypto, OlderFormDecryptsUnderTheTenantKeyFromTheKeyFile) {
  // The process id keeps concurrent runs apart, and the removal clears what an aborted run with
  // the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("kv-crypto-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string name = "tenant:7d4e2a3c-1f0b-4c7e-9a55-0123456789ab";
  {
    // Writes one record by hand: the name's length (43) in one byte, a zero byte, the name, then
    // the 32 raw key bytes. The enclosing block closes the stream, so the record is on disk before
    // the store opens the file.
    std::ofstream f(dir / "keys.dat", std::ios::binary);
    f.put(static_cast<char>(name.size())).put('\0') << name;
    f.write(reinterpret_cast<const char*>(kTenant.data()), 32);
  }
  auto store = keystore::Keystore::open(dir.string());
  // The call must find the record rather than create a key; a new random key would fail to open
  // the value sealed under kTenant below.
  auto key = store->get_or_create_tenant_key("7d4e2a3c-1f0b-4c7e-9a55-0123456789ab");
  ASSERT_TRUE(key) << key.error().text();

  auto sealed = crypto::encrypt_field("smtp-password", key32(kTenant));
  ASSERT_TRUE(sealed);
  // Both forms share the layout behind the prefix, so an older value is made by sealing under the
  // tenant key and swapping "enc2:" for "enc:".
  std::string older = "enc:" + sealed->substr(5);
  EXPECT_EQ(text_of(crypto::decrypt_stored_value(older, *key)), "value: smtp-password");
  EXPECT_EQ(text_of(crypto::decrypt_stored_value(older, kOther)), "error: Decryption failed: authentication failed");
  // Without a master key the older form and plain values still read.
  EXPECT_EQ(text_of(crypto::decrypt_stored_value("plain", *key)), "value: plain");
  std::filesystem::remove_all(dir);
}

TEST_F(Crypto, DecryptionGivesTheValueOrTheTextCallersShow) {
  // Well-formed base64 of n filler bytes, used to probe lengths. Eleven bytes cannot hold a nonce
  // and are a format error; 12 hold a nonce without a tag, and 27 are one short of nonce plus tag,
  // so both reach the cipher and fail there.
  auto b64 = [](std::size_t n) { return crypto::base64_encode(Bytes(n, 7)); };
  // encrypt_field takes its key as an argument, so this works although no master key is installed
  // yet.
  auto sealed = *crypto::encrypt_field("webhook-secret", key32(kMaster));
  std::string tampered = sealed;
  // Twenty base64 characters carry 15 bytes, so this one starts at byte 15, past the 12-byte nonce
  // and within the 14 ciphertext bytes. Choosing between A and B guarantees a real change.
  tampered[5 + 20] = tampered[5 + 20] == 'A' ? 'B' : 'A';  // inside the ciphertext
  std::string tag_flipped = sealed;
  // 28 + 14 bytes make 42, a multiple of 3, so there is no padding at the end. The third character
  // from the end lies in the tag, and the changed text is still valid base64.
  tag_flipped[sealed.size() - 3] = tag_flipped[sealed.size() - 3] == 'A' ? 'B' : 'A';
  auto non_utf8 = *crypto::encrypt_field("ok\xff", key32(kMaster));

  // Some rows carry two faults and so fix the order of the checks. An empty "enc2:" without a
  // master key reports the missing key before the format, and an empty "enc:" with a 16-byte
  // tenant key reports the key size before the format.
  struct Case {
    std::optional<std::string> stored;
    Bytes tenant_key;
    bool master_set;
    std::string expected;  // full text, or a prefix ending in ": "
  } cases[] = {
      {std::nullopt, kTenant, true, "none"},
      {"", kTenant, true, "none"},
      {"hello", kTenant, false, "value: hello"},
      {"enc", kTenant, false, "value: enc"},
      {"ENC2:abcd", kTenant, false, "value: ENC2:abcd"},
      {sealed, {}, true, "value: webhook-secret"},
      {sealed, kTenant, false, "error: Master key not initialized"},
      {"enc2:", kTenant, true, "error: Invalid encrypted format"},
      {"enc2:", kTenant, false, "error: Master key not initialized"},
      {"enc:", kTenant, true, "error: Invalid encrypted format"},
      {"enc:", bytes_of(16), true, "error: Invalid key size"},
      {"enc:", {}, true, "error: Invalid key size"},
      {"enc2:" + b64(11), kTenant, true, "error: Invalid encrypted format"},
      {"enc2:" + b64(12), kTenant, true, "error: Decryption failed: "},
      {"enc2:" + b64(27), kTenant, true, "error: Decryption failed: "},
      {tampered, kTenant, true, "error: Decryption failed: "},
      {tag_flipped, kTenant, true, "error: Decryption failed: "},
      {non_utf8, kTenant, true, "error: Decryption failed: invalid UTF-8 sequence at byte 2"},
      {"enc2:abc", kTenant, true, "error: Base64 decode error: "},
      {"enc2:" + sealed.substr(5) + "=", kTenant, true, "error: Base64 decode error: "},
      {"enc2:AAAA AAA=", kTenant, true, "error: Base64 decode error: "},
      {"enc:AAAAAAAAAAAAAAAA-_-_", kTenant, true, "error: Base64 decode error: "},
  };
  for (const auto& c : cases) {
    // Cleared for each row because the slot refuses a second key and some rows need it empty.
    crypto::reset_master_key_for_tests();
    if (c.master_set) install_master();
    std::string got = text_of(crypto::decrypt_stored_value(c.stored, c.tenant_key));
    // A trailing ": " marks a prefix match, which leaves the wording after it, coming from the
    // cipher or the base64 decoder, unpinned.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << c.stored.value_or("(absent)") << " -> " << got;
    else
      EXPECT_EQ(got, c.expected) << c.stored.value_or("(absent)");
  }
  // A value written under another master key never reads as some other text.
  crypto::reset_master_key_for_tests();
  install_master(kOther);
  EXPECT_TRUE(text_of(crypto::decrypt_stored_value(sealed, kTenant)).starts_with("error: Decryption failed: "));
}

// Text that already looks encrypted is kept only if it opens under the key its prefix calls for.
// Anything else, even with a prefix, is treated as plaintext and sealed, so a user's secret that
// happens to start with "enc:" survives.
TEST_F(Crypto, SavingKeepsOnlyCiphertextThatReadsBack) {
  install_master();
  const std::string current = *crypto::encrypt_field("relay-key", key32(kMaster));
  const std::string older = "enc:" + crypto::encrypt_field("old-secret", key32(kTenant))->substr(5);
  // Correct in form but sealed under another master key. It cannot be opened here, so it is
  // wrapped whole, and one decryption gives back the foreign ciphertext, not "elsewhere".
  const std::string foreign = *crypto::encrypt_field("elsewhere", key32(kOther));

  struct Case {
    std::optional<std::string> text;
    std::string expected;  // "same", "none", or the plaintext the new "enc2:" value must hold
  } cases[] = {
      {std::nullopt, "none"},      {"", "none"},           {current, "same"},           {older, "same"},
      {"enc:abc", "enc:abc"},      {"enc2:", "enc2:"},     {"enc2:not base64!", "enc2:not base64!"},
      {foreign, foreign},          {"p@ss word", "p@ss word"},
  };
  for (const auto& c : cases) {
    auto r = crypto::encrypt_stored_value(c.text, kTenant);
    ASSERT_TRUE(r) << r.error().text();
    if (c.expected == "none") {
      EXPECT_FALSE(r->has_value());
    } else if (c.expected == "same") {
      EXPECT_EQ(**r, *c.text);
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_TRUE((*r)->starts_with("enc2:")) << **r;
      EXPECT_EQ(text_of(crypto::decrypt_stored_value(*r, kTenant)), "value: " + c.expected);
    }
  }
  // Without the tenant key an "enc:" value cannot be checked, so it is sealed again.
  auto resealed = crypto::encrypt_stored_value(older, {});
  ASSERT_TRUE(resealed && *resealed);
  // One decryption removes only the new outer layer and returns the older ciphertext, not
  // "old-secret".
  EXPECT_EQ(text_of(crypto::decrypt_stored_value(*resealed, {})), "value: " + older);

  // With no master key nothing new can be sealed; valid older values are still kept.
  crypto::reset_master_key_for_tests();
  EXPECT_EQ(text_of(crypto::encrypt_stored_value("secret", kTenant)), "error: Master key not initialized");
  // An "enc2:" value can't be verified without the master key, so saving it fails instead of
  // passing it through unchecked. The "enc:" value needs only the tenant key, and an empty one
  // needs no key.
  EXPECT_EQ(text_of(crypto::encrypt_stored_value(current, kTenant)), "error: Master key not initialized");
  EXPECT_EQ(text_of(crypto::encrypt_stored_value(older, kTenant)), "value: " + older);
  EXPECT_EQ(text_of(crypto::encrypt_stored_value("", kTenant)), "none");
}

// encrypt_secret does no read-back check: even a valid "enc2:" value is sealed as ordinary text,
// and opening the result returns that ciphertext. Only empty input gives no value, which differs
// from encrypt_stored_value.
TEST_F(Crypto, TypedSecretsAreAlwaysSealedAfresh) {
  install_master();
  const std::string current = *crypto::encrypt_field("relay-key", key32(kMaster));
  for (std::optional<std::string> text : {std::optional<std::string>{current}, std::optional<std::string>{"enc:abc"},
                                          std::optional<std::string>{"plain"}}) {
    auto r = crypto::encrypt_secret(text);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_NE(**r, *text);
    EXPECT_EQ(text_of(crypto::decrypt_stored_value(*r, kTenant)), "value: " + *text);
  }
  EXPECT_EQ(text_of(crypto::encrypt_secret(std::string())), "none");
  crypto::reset_master_key_for_tests();
  EXPECT_EQ(text_of(crypto::encrypt_secret(std::string("x"))), "error: Master key not initialized");
}

TEST_F(Crypto, MasterKeySetupAcceptsOnlyA32ByteBase64Key) {
  // 32 bytes encode to 44 characters ending in one "=". Cutting to 43 in the table below removes
  // just that padding, which is enough to be rejected.
  const std::string good = crypto::base64_encode(kMaster);
  const std::string warning =
      "[crypto] WARNING: MASTER_ENCRYPTION_KEY not configured. Shared encryption will be unavailable.\n";
  // A blank setting or one that is not UTF-8 counts as not configured: the call succeeds with a
  // warning and no key is installed. Success of the call therefore does not prove that sealing
  // works, so key_installed is tracked separately.
  struct Case {
    std::string setting;
    std::string error;   // empty: success; ending in ": " a prefix
    std::string stderr_text;
    bool key_installed;
  } cases[] = {
      {good, "", "", true},
      {"  " + good + "\n", "", "", true},
      {"\t" + good + "\r\n", "", "", true},
      {"", "", warning, false},
      {" \n\t", "", warning, false},
      {"\xff\xfe", "", warning, false},
      {good.substr(0, 43), "Base64 decode error: ", "", false},
      {"not a key at all!", "Base64 decode error: ", "", false},
      {crypto::base64_encode(bytes_of(16)), "Invalid key size",
       "[crypto] Invalid MASTER_ENCRYPTION_KEY size: 16 bytes (expected 32)\n", false},
      {crypto::base64_encode(bytes_of(33)), "Invalid key size",
       "[crypto] Invalid MASTER_ENCRYPTION_KEY size: 33 bytes (expected 32)\n", false},
  };
  for (const auto& c : cases) {
    crypto::reset_master_key_for_tests();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = crypto::init_master_key_from(c.setting);
    // Both captures end before the first assertion, since an ASSERT that returns early would
    // otherwise leave them running.
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.key_installed ? "[crypto] Master key initialized and verified\n" : "") << c.setting;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.setting << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.setting;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      // This search only means something for a non-empty setting, as an empty string is found at
      // position 0. The blank settings all take the success branch above.
      EXPECT_EQ(r.error().text().find(c.setting), std::string::npos) << "the setting leaked into the error";
    }
    EXPECT_EQ(err, c.stderr_text) << c.setting;
    // Sealing a plain value probes the slot: with an empty tenant key it can succeed only through
    // an installed master key.
    auto sealed = crypto::encrypt_stored_value("x", {});
    EXPECT_EQ(sealed.has_value(), c.key_installed) << c.setting;
    if (!c.key_installed) {
      EXPECT_EQ(sealed.error().text(), "Master key not initialized");
    }
  }

  // The slot is set once.
  crypto::reset_master_key_for_tests();
  install_master();
  auto again = crypto::init_master_key_from(crypto::base64_encode(kOther));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Encryption failed: Master key already initialized");
  // Sealed directly under kMaster and opened through the slot, so it reads back only if the
  // refused second call left the first key in place.
  auto sealed = crypto::encrypt_field("kept", key32(kMaster));
  EXPECT_EQ(text_of(crypto::decrypt_stored_value(*sealed, {})), "value: kept") << "the first key must stay";

  // The setting itself comes from the environment.
  crypto::reset_master_key_for_tests();
  ::setenv("MASTER_ENCRYPTION_KEY", (" " + good + "\n").c_str(), 1);
  ::testing::internal::CaptureStdout();
  auto from_env = crypto::init_master_key();
  ::testing::internal::GetCapturedStdout();
  ::unsetenv("MASTER_ENCRYPTION_KEY");
  ASSERT_TRUE(from_env) << from_env.error().text();
  // This value was sealed before the reset, so opening it shows that the key read from the
  // environment is kMaster, with the blank and newline around the setting trimmed.
  EXPECT_EQ(text_of(crypto::decrypt_stored_value(*sealed, {})), "value: kept");
}

// Each byte string has exactly one accepted text. "Zg==" is "f", while "Zh==" sets bits that the
// single byte leaves unused and is refused; "Zm9=" fails the same way beside "Zm8=". Missing or
// extra padding, the URL alphabet and whitespace are refused too.
TEST(Base64, DecodesOnlyCanonicalStandardText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: rejected
  } cases[] = {
      {"", ""},           {"Zg==", "f"},       {"Zm8=", "fo"},        {"Zm9v", "foo"},    {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},  {"Zg=", std::nullopt},  {"Zg===", std::nullopt}, {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt}, {"Z===", std::nullopt}, {"====", std::nullopt}, {"Zg==Zm9v", std::nullopt},
      {"-_-_", std::nullopt}, {" Zm9v", std::nullopt}, {"Zm9v\n", std::nullopt}, {"Zm=v", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = crypto::base64_decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.text;
    // Encoding the bytes again must give the input back, which would expose an accepted but
    // non-canonical spelling.
    EXPECT_EQ(crypto::base64_encode(*r), c.text);
  }
}

}  // namespace
