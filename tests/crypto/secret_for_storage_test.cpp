// Secrets sent back by a caller: the stored ciphertext is kept only when it comes back
// unchanged; everything else is sealed afresh under the master key.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/crypto.h"

namespace {

using Opt = std::optional<std::string>;

class SecretForStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::reset_master_key_for_tests();
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x21 + i);
    ::testing::internal::CaptureStdout();
    auto r = crypto::init_master_key_from(crypto::base64_encode(key));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override { crypto::reset_master_key_for_tests(); }
};

TEST_F(SecretForStorage, KeepsOnlyTheStoredCiphertextSentBack) {
  const std::string stored = **crypto::encrypt_secret(Opt("hunter2"));
  const std::string other = **crypto::encrypt_secret(Opt("hunter2"));  // valid, but not this field's
  struct Case {
    Opt sent, stored;
    bool kept;  // the sent text is the column value as it is
  };
  const Case cases[] = {
      {stored, stored, true},      {stored, std::nullopt, false}, {other, stored, false},
      {"enc:abc", "enc:abc", true}, {"plain", "plain", false},    {"plain", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = crypto::secret_for_storage(c.sent, c.stored);
    ASSERT_TRUE(r && r->has_value()) << *c.sent;
    if (c.kept) {
      EXPECT_EQ(**r, *c.sent);
    } else {
      EXPECT_NE(**r, *c.sent) << *c.sent;
      EXPECT_TRUE((*r)->starts_with("enc2:"));
      // A sealed text opens to exactly what was sent, ciphertext-looking or not.
      EXPECT_EQ(*crypto::decrypt_stored_value(*r, {}), c.sent);
    }
  }
  for (const Opt& empty : {Opt(), Opt("")}) EXPECT_EQ(*crypto::secret_for_storage(empty, stored), std::nullopt);
}

TEST(LooksEncrypted, OnlyTheTwoStoredPrefixes) {
  for (const char* t : {"enc:x", "enc2:x", "enc:"}) EXPECT_TRUE(crypto::looks_encrypted(t)) << t;
  for (const char* t : {"", "enc", "ENC:x", "enc3:x", " enc:x"}) EXPECT_FALSE(crypto::looks_encrypted(t)) << t;
}

}  // namespace
