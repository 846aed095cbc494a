// The letter vocabulary: prompt checks in bytes and characters, placeholders per case type and
// the built-in texts.
#include <gtest/gtest.h>

#include "ai/prompts.h"

namespace {

// `n` counts copies of the unit, not bytes: seven copies of a three-byte character make 21 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The lower limit is 20 bytes and the upper one 10000 characters. Seven euro signs pass because
// they take 21 bytes, six fail with 18, and 10000 of them pass although they take 30000 bytes.
TEST(ValidatePrompt, LimitsCountBytesBelowAndCharactersAbove) {
  const std::string three_byte = "\xe2\x82\xac";  // €
  struct Case {
    std::string prompt;
    // Empty when the prompt is accepted.
    std::optional<std::string> refusal;
  } cases[] = {
      {"", "Prompt cannot be empty"},
      {" \t\r\n \u3000", "Prompt cannot be empty"},
      {repeat("a", 19), "Prompt is too short"},
      {"abcde" + repeat(" ", 15), std::nullopt},  // 20 bytes, blanks included
      {repeat(three_byte, 7), std::nullopt},      // 7 characters, 21 bytes
      {repeat(three_byte, 6), "Prompt is too short"},
      {repeat("a", 10000), std::nullopt},
      {repeat(three_byte, 10000), std::nullopt},  // 30000 bytes
      {repeat("a", 10001), "Prompt is too long (max 10000 characters)"},
      {repeat(three_byte, 10001), "Prompt is too long (max 10000 characters)"},
  };
  // A failure prints the size, as the prompt itself can run to 30003 bytes.
  for (const auto& c : cases) EXPECT_EQ(ai::validate_prompt(c.prompt), c.refusal) << c.prompt.size() << " bytes";
}

TEST(Placeholders, CivilCaseTypesGetTheCivilPairAndAllOthersTheCriminalFour) {
  const auto reference = ai::placeholders_for_case_type("Criminal");
  ASSERT_EQ(reference.size(), 16u);
  EXPECT_EQ(reference[0].placeholder, "{{first_name}}");
  EXPECT_EQ(reference[0].description, "Defendant's first name");
  EXPECT_EQ(reference[11].placeholder, "{{zip}}");
  for (const char* civil : {"civil", "Civil", "CIVIL", "lt", "LT", "Landlord-Tenant"}) {
    auto list = ai::placeholders_for_case_type(civil);
    ASSERT_EQ(list.size(), 14u) << civil;
    EXPECT_EQ(list[12].placeholder, "{{claim_amount}}");
    EXPECT_EQ(list[13].placeholder, "{{plaintiff}}");
    EXPECT_EQ(list[13].description, "Plaintiff name");
    // The first twelve entries are common to both lists, in the same order. The civil list adds
    // two and the criminal list four, hence 14 and 16.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(list[i].placeholder, reference[i].placeholder);
  }
  // Near misses: a space instead of the hyphen, or a leading blank, does not count as civil.
  // Unknown and empty types fall back to the criminal list instead of failing.
  for (const char* other : {"Criminal", "Traffic", "landlord tenant", " civil", ""}) {
    auto list = ai::placeholders_for_case_type(other);
    ASSERT_EQ(list.size(), 16u) << other;
    EXPECT_EQ(list[12].placeholder, "{{arresting_agency}}");
    EXPECT_EQ(list[15].placeholder, "{{charge_description}}");
    EXPECT_EQ(list[15].description, "Primary charge description");
  }
}

TEST(DefaultPrompts, FourTemplatesOfTheirExactLengths) {
  auto prompts = ai::default_prompts();
  ASSERT_EQ(prompts.size(), 4u);
  // Sizes in bytes, so a change to any template's length, even by one blank, has to be repeated
  // here.
  const std::pair<const char*, std::size_t> expected[] = {{"dui", 871}, {"traffic", 787}, {"criminal", 923}, {"civil", 808}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(prompts[i].id, expected[i].first);
    EXPECT_EQ(prompts[i].prompt.size(), expected[i].second) << prompts[i].id;
    // The two blanks before the newline belong to the text. An editor that strips trailing blanks
    // would break this line and the lengths.
    EXPECT_NE(prompts[i].prompt.find("- {{last_name}} - Recipient's last name  \n"), std::string::npos);
    EXPECT_TRUE(prompts[i].prompt.ends_with("Generate a complete letter template ready for mail merge."));
  }
  EXPECT_EQ(prompts[3].case_type, "Civil");
  // The blank-prompt fallback must stay identical to the first template.
  EXPECT_EQ(prompts[0].prompt, ai::fallback_prompt());
  EXPECT_EQ(ai::kLetterSystemPrompt.size(), 414u);
  // Checks the start of the encoded record, which fixes the order id, name, description.
  EXPECT_TRUE(codec::dump(records::encode(prompts[1]))
                  .starts_with(R"({"id":"traffic","name":"Traffic Violations","description":"Letter template)"));
}

}  // namespace
