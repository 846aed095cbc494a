// Intelligent Mail barcode fields: the checks in order, the digit layout, and an independent
// encoder (zint) accepting every produced tracking and routing code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "presort/imb.h"

namespace {

using presort::validate_imb_fields;
using Opt = std::optional<std::string>;

// zint's exit status when encoding the digits as an Intelligent Mail barcode (symbology 85).
int zint_status(const std::string& digits) {
  // The first 20 digits are the tracking code. zint expects the routing code after a dash, as in
  // 00040123456000000001-191031234, and no dash when there is none.
  std::string data = digits.substr(0, 20);
  if (digits.size() > 20) data += "-" + digits.substr(20);
  // A fixed name, so each call overwrites the last image; the picture itself is not looked at.
  auto out = std::filesystem::temp_directory_path() / "kv_presort_imb.svg";
  std::string cmd = "zint -b 85 -d '" + data + "' -o '" + out.string() + "' >/dev/null 2>&1";
  // 0 means success. A machine without zint on its path gives a non-zero value, so the layout test
  // fails there.
  return std::system(cmd.c_str());
}

TEST(ImbFields, LayoutOfTheWorkedExamples) {
  // `text` is split into its fields: barcode id, service type (040, or 080 for marketing), mailer
  // id, serial number and routing code. An empty zip4 counts as absent, and a delivery point
  // without a zip4 is dropped.
  struct Case {
    const char* mailer;
    const char* serial;
    const char* zip;
    Opt zip4, dp;
    bool marketing;
    const char* text;
  } cases[] = {
      {"123456", "000000001", "19103", "1234", {}, false, "00" "040" "123456" "000000001" "191031234"},
      {"123456", "000000001", "19103", "1234", {}, true, "00" "080" "123456" "000000001" "191031234"},
      {"123456789", "000001", "19103", {}, {}, false, "00" "040" "123456789" "000001" "19103"},
      {"123456789", "000001", "19103", "", {}, false, "00" "040" "123456789" "000001" "19103"},
      {"123456", "000000042", "19103", "1234", "01", false, "00" "040" "123456" "000000042" "19103123401"},
      {"123456", "999999999", "", {}, {}, false, "00" "040" "123456" "999999999"},
      {"123456", "000000001", "19103", {}, "01", false, "00" "040" "123456" "000000001" "19103"},
  };
  for (const auto& c : cases) {
    auto f = validate_imb_fields(c.mailer, c.serial, c.zip, c.zip4, c.dp, c.marketing);
    // Stops the test on an error, because the lines below read the fields through `f`.
    ASSERT_TRUE(f) << c.text << ": " << f.error().text;
    EXPECT_EQ(f->barcode_id, "00");
    EXPECT_EQ(f->mailer_id, c.mailer);
    EXPECT_EQ(f->serial_number, c.serial);
    EXPECT_EQ(f->fmt(), c.text);
    // 2 + 3 + 15: mailer id and serial number share 15 digits, as 6 + 9 or 9 + 6.
    EXPECT_EQ((f->barcode_id + f->service_type + f->mailer_id + f->serial_number).size(), 20u);
    EXPECT_EQ(zint_status(f->fmt()), 0) << "zint refused " << f->fmt();
  }
}

TEST(ImbFields, FirstFailedCheckIsTheError) {
  // The first row breaks all three rules and must report the mailer id. The serial length depends
  // on the mailer id, so nine digits are wrong after a 9-digit one. A zip4 of "123" gives 5 + 3 =
  // 8 routing digits.
  struct Case {
    const char* mailer;
    const char* serial;
    const char* zip;
    Opt zip4;
    const char* error;
  } cases[] = {
      {"1234567", "x", "1", {}, "Mailer ID must be 6 or 9 digits"},
      {"12345 ", "000000001", "19103", {}, "Mailer ID must be 6 or 9 digits"},
      {"12345678A", "000001", "19103", {}, "Mailer ID must be 6 or 9 digits"},
      {"123456789", "000000001", "19103", {}, "Serial number must be 6 digits for 9-digit mailer ID"},
      {"123456", "000001", "19103", {}, "Serial number must be 9 digits for 6-digit mailer ID"},
      {"123456", "00000000a", "19103", {}, "Serial number must be 9 digits for 6-digit mailer ID"},
      {"123456", "000000001", "19103", "123", "Routing code must be 0, 5, 9, or 11 digits"},
      {"123456", "000000001", "1910", {}, "Routing code must be 0, 5, 9, or 11 digits"},
      {"123456", "000000001", "1910A", {}, "Routing code must be 0, 5, 9, or 11 digits"},
  };
  for (const auto& c : cases) {
    // No delivery point is passed, so a bad routing code here comes from the ZIP or the zip4.
    auto f = validate_imb_fields(c.mailer, c.serial, c.zip, c.zip4, std::nullopt, false);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error().text, c.error);
  }
}

}  // namespace
