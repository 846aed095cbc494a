/*
 * Pins down how the role, email provider and storage provider enums are read from and written to
 * text, how byte counts are printed, and how values become JSON text. Most tests walk a table of
 * inputs and expected results, and many print the failing input. Where an enum is also written,
 * the written text is fed back through the reader, so changing the spelling on one side alone
 * fails here.
 */
#include "core/conversions.h"

#include <gtest/gtest.h>

#include <limits>

#include "codec/json.h"

namespace {

using core::EmailProvider;
using core::StorageProvider;
using core::UserRole;

// Text that matches no role reads as Member, so a padded " admin" gives Member, not Admin. The
// dotted capital in "ADMİN" must not fold to a plain i, or that row would turn into Admin.
TEST(RoleFromStr, LowerCasesAndNeverTrims) {
  const std::pair<const char*, UserRole> cases[] = {
      {"admin", UserRole::Admin},   {"ADMIN", UserRole::Admin},   {" admin", UserRole::Member},
      {"Viewer", UserRole::Viewer}, {"member", UserRole::Member}, {"", UserRole::Member},
      {"owner", UserRole::Member},  {"admin ", UserRole::Member}, {"ADMİN", UserRole::Member},
  };
  for (const auto& [text, role] : cases) EXPECT_EQ(core::role_from_str(text), role) << text;
  for (auto role : {UserRole::Admin, UserRole::Member, UserRole::Viewer})
    EXPECT_EQ(core::role_from_str(core::as_str(role)), role);
}

// Both "google_smtp" and "googlesmtp" are read in any letter case, but a bare "smtp" is no alias
// and gives None.
TEST(EmailProviderText, ReadsAliasesAndFallsBackToNone) {
  const std::pair<const char*, EmailProvider> cases[] = {
      {"mailgun", EmailProvider::Mailgun},        {"SendGrid", EmailProvider::Sendgrid},
      {"google_smtp", EmailProvider::GoogleSmtp}, {"GoogleSMTP", EmailProvider::GoogleSmtp},
      {"GOOGLESMTP", EmailProvider::GoogleSmtp},  {"custom_smtp", EmailProvider::CustomSmtp},
      {"CustomSmtp", EmailProvider::CustomSmtp},  {"smtp", EmailProvider::None},
      {"none", EmailProvider::None},              {"", EmailProvider::None},
      {" mailgun", EmailProvider::None},
  };
  for (const auto& [text, provider] : cases) EXPECT_EQ(core::email_provider_from_str(text), provider) << text;

  // Of the accepted spellings only the underscore form is written back. A new provider needs a row
  // here by hand, since nothing walks the enum.
  const std::pair<EmailProvider, const char*> written[] = {
      {EmailProvider::None, "none"},
      {EmailProvider::Mailgun, "mailgun"},
      {EmailProvider::Sendgrid, "sendgrid"},
      {EmailProvider::GoogleSmtp, "google_smtp"},
      {EmailProvider::CustomSmtp, "custom_smtp"},
  };
  for (const auto& [provider, text] : written) {
    EXPECT_EQ(core::as_str(provider), text);
    EXPECT_EQ(core::email_provider_from_str(text), provider);
  }
}

// Hosted is the fallback, not an error: the unknown "dropbox" and the trailing space in "s3 " both
// end there.
TEST(StorageProviderText, ReadsListedTextsAndDefaultsToHosted) {
  const std::pair<const char*, StorageProvider> cases[] = {
      {"s3", StorageProvider::S3},         {"S3", StorageProvider::S3},
      {"gcs", StorageProvider::Gcs},       {"Spaces", StorageProvider::Spaces},
      {"NextCloud", StorageProvider::Nextcloud}, {"owncloud", StorageProvider::Owncloud},
      {"FTP", StorageProvider::Ftp},       {"", StorageProvider::Hosted},
      {"kestrelvane", StorageProvider::Hosted}, {"dropbox", StorageProvider::Hosted},
      {"s3 ", StorageProvider::Hosted},
  };
  for (const auto& [text, provider] : cases) EXPECT_EQ(core::storage_provider_from_str(text), provider) << text;
}

// An empty optional means the provider can be used; the other six each give a sentence with their
// own display name, which can differ from the stored text.
TEST(StorageProviderText, OnlyHostedIsImplemented) {
  EXPECT_EQ(core::not_implemented_text(StorageProvider::Hosted), std::nullopt);
  const std::pair<StorageProvider, const char*> cases[] = {
      {StorageProvider::S3, "S3 provider not yet implemented"},
      {StorageProvider::Gcs, "GCS provider not yet implemented"},
      {StorageProvider::Spaces, "Custom Spaces provider not yet implemented"},
      {StorageProvider::Nextcloud, "Nextcloud provider not yet implemented"},
      {StorageProvider::Owncloud, "OwnCloud provider not yet implemented"},
      {StorageProvider::Ftp, "FTP provider not yet implemented"},
  };
  for (const auto& [provider, text] : cases) {
    EXPECT_EQ(core::not_implemented_text(provider), text);
    EXPECT_EQ(core::storage_provider_from_str(core::as_str(provider)), provider);
  }
}

// Units step at powers of 1024 and are chosen before rounding: 1,048,575 / 1024 is 1023.999, which
// prints as "1024.0 KB" and does not move up to MB. GB is the last unit, so the largest value
// gives 2^63 / 2^30 = 8589934592. Negative counts stay in plain bytes.
TEST(FormatByteSize, UnitSteps) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {500, "500 B"},
      {1023, "1023 B"},
      {0, "0 B"},
      {-1, "-1 B"},
      {-5'000'000, "-5000000 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {5'368'709'120, "5.0 GB"},
      {1'099'511'627'776, "1024.0 GB"},
      {std::numeric_limits<std::int64_t>::max(), "8589934592.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(core::format_byte_size(n), text) << n;
}

struct Point {
  std::string label;
  double value;
};
// The order of the pairs here is the key order that the expected text relies on.
void to_json(codec::Json& j, const Point& p) { j = codec::Json{{"label", p.label}, {"value", p.value}}; }

// Keys keep the order of insertion, so "b" stays ahead of "a"; a whole double keeps its ".0", and
// a null member is written, not dropped.
TEST(ToJsonText, CompactInRecordOrder) {
  const std::vector<Point> points{{"Jan", 3.0}, {"Feb", 2.5}};
  EXPECT_EQ(core::to_json_text(points).value(), R"([{"label":"Jan","value":3.0},{"label":"Feb","value":2.5}])");
  EXPECT_EQ(core::to_json_text(std::vector<std::string>{"lead.claimed", "lead.exported"}).value(),
            R"(["lead.claimed","lead.exported"])");
  EXPECT_EQ(core::to_json_text(std::vector<std::string>{}).value(), "[]");
  EXPECT_EQ(core::to_json_text(codec::Json{{"b", 1}, {"a", nullptr}}).value(), R"({"b":1,"a":null})");
}

// Its writer throws, which forces the failure path: to_json_text has to catch the exception and
// hand back its message as the error text.
struct Broken {};
void to_json(codec::Json&, const Broken&) { throw std::runtime_error("cannot write"); }

TEST(ToJsonText, WriterFailureIsAnError) {
  auto r = core::to_json_text(Broken{});
  // Stops the test if a value came back, because error() may only be read on a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cannot write");
}

}  // namespace
