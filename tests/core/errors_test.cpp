/*
 * Fixes the exact sentences that storage, AI and email errors produce, and those for a missing
 * tenant or test recipient. Each error is built through a named factory, then its text is
 * compared, either directly or after conversion to the general kv::Error. Storage errors carry two
 * texts, one for display and one for the user of a command, and the tests keep them apart.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

namespace {

using core::AiError;
using core::EmailError;
using core::StorageError;

TEST(StorageError, DisplayAndCommandTexts) {
  struct Case {
    StorageError error;
    const char* display;
    const char* command;
  };
  // The two texts differ for only two kinds: not_found says "File not found" to the user, and
  // api_error says "Storage error" in place of "API error". The busy and unreachable rows pass a
  // detail that must show up in neither text.
  const Case cases[] = {
      {StorageError::config_error("no bucket"), "Configuration error: no bucket", "Configuration error: no bucket"},
      {StorageError::not_found("a/b.pdf"), "Not found: a/b.pdf", "File not found: a/b.pdf"},
      {StorageError::permission_denied("x"), "Permission denied: x", "Permission denied: x"},
      {StorageError::api_error("503"), "API error: 503", "Storage error: 503"},
      {StorageError::invalid_path("../x"), "Invalid path: ../x", "Invalid path: ../x"},
      {StorageError::cannot_delete_default("Leads"), "Cannot delete default folder: Leads",
       "Cannot delete default folder: Leads"},
      {StorageError::already_exists("letter.pdf"), "A file named letter.pdf already exists in this folder",
       "A file named letter.pdf already exists in this folder"},
      // The transport's detail stays out of the sentence.
      {StorageError::busy("Busy(6 store requests in flight)"), "The storage service is busy; please try again.",
       "The storage service is busy; please try again."},
      {StorageError::unreachable("DispatchFailure(Could not resolve host)"),
       "The storage service could not be reached; please try again later.",
       "The storage service could not be reached; please try again later."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.display);
    EXPECT_EQ(c.error.user_message(), c.command);
  }
}

// The conversion takes text(), not user_message(): the result reads "Not found: f", without the
// word "File". Code that wants the user's wording has to ask for it before converting.
TEST(StorageError, ConvertsToErrorThroughDisplayText) {
  kv::Result<int> r = std::unexpected(kv::Error(StorageError::not_found("f")));
  EXPECT_EQ(r.error().text, "Not found: f");
}

TEST(AiError, DisplayTexts) {
  const std::pair<AiError, const char*> cases[] = {
      {AiError::config_error("c"), "Configuration error: c"},
      {AiError::request_error("timeout"), "Request error: timeout"},
      {AiError::api_error("401"), "API error: 401"},
      {AiError::empty_response(), "Empty response from AI"},
      {AiError::database_error("d"), "Database error: d"},
      {AiError::invalid_prompt("p"), "Invalid prompt: p"},
  };
  // Compares through kv::Error, so the conversion is tested together with the wording.
  for (const auto& [error, text] : cases) EXPECT_EQ(kv::Error(error).text, text);
}

// Address and relay errors get two prefixes, the outer for the kind and the inner for the cause:
// "missing @" becomes "Invalid to address: missing @" and then gains "Invalid email address: " in
// front. send_failed adds no inner prefix, so the server's "550 rejected" follows "SMTP error: "
// directly.
TEST(EmailError, ConversionsNestDetailTexts) {
  const std::pair<EmailError, const char*> cases[] = {
      {EmailError::not_configured("SMTP host not configured"), "Email not configured: SMTP host not configured"},
      {EmailError::invalid_to_address("missing @"), "Invalid email address: Invalid to address: missing @"},
      {EmailError::invalid_from_address("bad"), "Invalid email address: Invalid from address: bad"},
      {EmailError::tls("no cert"), "SMTP error: TLS error: no cert"},
      {EmailError::smtp_relay("dns"), "SMTP error: SMTP relay error: dns"},
      {EmailError::mailgun_relay("x"), "SMTP error: Mailgun relay error: x"},
      {EmailError::sendgrid_relay("y"), "SMTP error: SendGrid relay error: y"},
      {EmailError::send_failed("550 rejected"), "SMTP error: 550 rejected"},
      {EmailError::message_build("no body"), "Message building error: no body"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// An empty optional turns into an error with a fixed sentence, while a filled one passes its value
// through, as 7 does here.
TEST(PlainTexts, EmptyLookupsBecomeErrors) {
  EXPECT_EQ(core::require_tenant(std::optional<int>{}).error().text, "Tenant not found");
  EXPECT_EQ(core::require_tenant(std::optional<int>{7}).value(), 7);

  using O = std::optional<std::string>;
  // The first address wins even when both are present; the second is used only when the first is
  // empty, and the error appears only when both are.
  EXPECT_EQ(core::test_recipient(O{"to@x.test"}, O{"from@x.test"}).value(), "to@x.test");
  EXPECT_EQ(core::test_recipient(std::nullopt, O{"from@x.test"}).value(), "from@x.test");
  EXPECT_EQ(core::test_recipient(std::nullopt, std::nullopt).error().text, "No email address to send test to");
}

}  // namespace
