/*
 * Checks how service settings are read from environment variables and which error names a missing
 * one. The fixture clears the listed variables before each test, so a test sets just what it needs
 * and sees the first setting the code finds missing. The order in which settings are checked is
 * therefore part of what is tested. Because the environment belongs to the whole process, these
 * tests must not run side by side in threads.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

// A setting used by these tests has to be listed here; otherwise a value from the machine's own
// environment could reach a test, or a test's value could remain after it.
constexpr const char* kAll[] = {
    "ENRICHMENT_API_URL", "ENRICHMENT_API_KEY", "VALIDATION_API_URL", "AI_API_URL",         "AI_API_KEY",
    "AI_MODEL",           "AI_SECOND_MODEL",    "SPACES_ENDPOINT",    "SPACES_REGION",      "SPACES_BUCKET_NAME",
    "SPACES_ACCESS_ID",   "SPACES_SECRET_KEY",
};

// Starts every test with no service setting in the environment and restores it afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAll) {
      // The value is copied into a string before unsetenv, because the pointer from getenv may not
      // outlive the change. Variables that were absent are not recorded, so they stay absent after
      // the test.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Clears first, so that a variable the test added is removed even when there is no saved value
    // to overwrite it.
    for (const char* name : kAll) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  static void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// The three values differ from one another and from ordinary wording, so finding one in an error
// text can only mean that it was leaked.
constexpr const char* kEnrichKey = "c2VjcmV0LWVucmljaG1lbnQta2V5LXZhbHVlLTAwMDA=";
constexpr const char* kAiKey = "sk-ai-secret-token";
constexpr const char* kSpacesSecret = "spaces-secret-access-key-value";

TEST_F(SettingsTest, EnvTreatsEmptyAsUnset) {
  EXPECT_EQ(core::env("AI_MODEL"), std::nullopt);
  set("AI_MODEL", "");
  EXPECT_EQ(core::env("AI_MODEL"), std::nullopt);
  set("AI_MODEL", "m-1");
  EXPECT_EQ(core::env("AI_MODEL"), "m-1");
}

TEST_F(SettingsTest, EnrichmentNamesMissingSetting) {
  EXPECT_EQ(core::enrichment_api_url().error().text, "ENRICHMENT_API_URL not configured");
  EXPECT_EQ(core::enrichment_api_key().error().text, "ENRICHMENT_API_KEY not configured");
  set("ENRICHMENT_API_URL", "https://enrich.test/fn");
  set("ENRICHMENT_API_KEY", kEnrichKey);
  EXPECT_EQ(core::enrichment_api_url().value(), "https://enrich.test/fn");
  EXPECT_EQ(core::enrichment_api_key().value(), kEnrichKey);
}

// The validation service has its own URL but shares the enrichment key. With both missing the key
// is reported first, and the enrichment URL that is set here does not stand in for the validation
// one.
TEST_F(SettingsTest, ValidationChecksKeyBeforeUrl) {
  set("ENRICHMENT_API_URL", "https://enrich.test/fn");
  EXPECT_EQ(core::validation_service_settings().error().text, "ENRICHMENT_API_KEY not configured");
  set("ENRICHMENT_API_KEY", kEnrichKey);
  EXPECT_EQ(core::validation_service_settings().error().text, "VALIDATION_API_URL not configured");
  set("VALIDATION_API_URL", "https://validate.test/fn");
  auto s = core::validation_service_settings().value();
  EXPECT_EQ(s.endpoint_url, "https://validate.test/fn");
  EXPECT_EQ(s.api_key, kEnrichKey);
}

TEST_F(SettingsTest, AiSettingsAndSecondModel) {
  const std::pair<const char*, const char*> steps[] = {
      {"AI_API_URL", "https://ai.test/v1/chat/completions"},
      {"AI_API_KEY", kAiKey},
      {"AI_MODEL", "letter-model"},
  };
  // Each round checks the error and only then sets the named variable, so the rows must stay in
  // the order the code checks them: URL, key, model.
  for (const auto& [name, value] : steps) {
    auto missing = core::ai_service_settings();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, std::string(name) + " not configured");
    set(name, value);
  }
  // Without the gender model, letters work and gender prediction uses the letter model.
  auto first = core::ai_service_settings().value();
  // A missing second model is no error; it is left empty and with_second_model falls back to the
  // main one.
  EXPECT_EQ(first.second_model, "");
  EXPECT_EQ(first.with_second_model().model, "letter-model");
  set("AI_SECOND_MODEL", "gender-model");
  auto s = core::ai_service_settings().value();
  EXPECT_EQ(s.model, "letter-model");
  // Returns a changed copy: the model is swapped, while the URL, key and second model are carried
  // over.
  auto g = s.with_second_model();
  EXPECT_EQ(g.model, "gender-model");
  EXPECT_EQ(g.second_model, "gender-model");
  EXPECT_EQ(g.endpoint_url, s.endpoint_url);
  EXPECT_EQ(g.api_key, kAiKey);
  EXPECT_EQ(s.model, "letter-model");  // the original keeps its model
}

TEST_F(SettingsTest, HostedStorageNeedsAccountSettings) {
  const char* account[] = {"SPACES_ACCESS_ID", "SPACES_SECRET_KEY", "SPACES_BUCKET_NAME"};
  set("SPACES_ENDPOINT", "https://store.test");
  set("SPACES_REGION", "fra1");
  // Any one of the three missing gives the same text.
  for (int skip = 0; skip < 3; ++skip) {
    // Sets two of the three account values and removes the third. The last round leaves the bucket
    // unset, which is why only the bucket has to be set before the success case.
    for (int i = 0; i < 3; ++i) {
      if (i == skip) unsetenv(account[i]);
      else set(account[i], i == 1 ? kSpacesSecret : "AKIAEXAMPLE000000000");
    }
    EXPECT_EQ(core::hosted_storage_settings("t1").error().text,
              "Missing SPACES_ACCESS_ID, SPACES_SECRET_KEY, or SPACES_BUCKET_NAME");
  }
  set("SPACES_BUCKET_NAME", "kv-files");
  auto s = core::hosted_storage_settings("tenant-42").value();
  // The tenant id becomes a folder under "tenants/", which is why its form is checked.
  EXPECT_EQ(s.key_prefix, "tenants/tenant-42");
  EXPECT_EQ(s.bucket, "kv-files");
  EXPECT_EQ(s.endpoint, "https://store.test");
  EXPECT_EQ(s.region, "fra1");
  EXPECT_EQ(s.access_key_id, "AKIAEXAMPLE000000000");
  EXPECT_EQ(s.secret_access_key, kSpacesSecret);

  unsetenv("SPACES_REGION");
  EXPECT_EQ(core::hosted_storage_settings("t1").error().text, "SPACES_REGION not configured");
  // The region is still unset here, so this also shows that the endpoint is checked before the
  // region.
  unsetenv("SPACES_ENDPOINT");
  EXPECT_EQ(core::hosted_storage_settings("t1").error().text, "SPACES_ENDPOINT not configured");
}

// All settings are present, so only the id can cause the error. An id of ".." would make the
// prefix "tenants/..", and a slash or backslash would add another path level.
TEST_F(SettingsTest, HostedStorageRefusesIdsThatLeaveTheirFolder) {
  set("SPACES_ENDPOINT", "https://store.test");
  set("SPACES_REGION", "fra1");
  set("SPACES_ACCESS_ID", "AKIAEXAMPLE000000000");
  set("SPACES_SECRET_KEY", kSpacesSecret);
  set("SPACES_BUCKET_NAME", "kv-files");
  for (const char* id : {"", "..", ".", "a/b", "../other", "a\\b"})
    EXPECT_EQ(core::hosted_storage_settings(id).error().text, "Invalid tenant id") << id;
}

// Every call needs to fail for this test to have a text to read: the validation URL, the AI URL
// and the bucket are left unset on purpose. Setting them here would leave no error to inspect.
TEST_F(SettingsTest, NoFailureTextHoldsASecret) {
  set("ENRICHMENT_API_KEY", kEnrichKey);
  set("AI_API_KEY", kAiKey);
  set("SPACES_ACCESS_ID", "AKIAEXAMPLE000000000");
  set("SPACES_SECRET_KEY", kSpacesSecret);
  const std::string texts[] = {
      core::validation_service_settings().error().text,
      core::ai_service_settings().error().text,
      core::hosted_storage_settings("t").error().text,
  };
  for (const auto& t : texts)
    for (const char* secret : {kEnrichKey, kAiKey, "AKIAEXAMPLE000000000", kSpacesSecret})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

}  // namespace
