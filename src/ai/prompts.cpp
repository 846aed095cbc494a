/*
 * Holds the letter prompts and placeholder tables as compile-time text and hands them out as
 * records. The prompts and the tables are separate: each prompt spells out its own placeholders,
 * while placeholders_for_case_type builds its list from the tables, so a new placeholder has to be
 * added in both places to be known in both. The functions build their results from these constants
 * and their arguments alone, so they can be called in any order.
 */
#include "ai/prompts.h"

#include "core/unicode.h"

namespace ai {

// The extern declaration in the header gives this constant external linkage; without that include,
// a const at namespace scope would be private to this file and other files would not link. The
// double braces are plain text here, since the string is not run through a formatter.
const std::string_view kLetterSystemPrompt =
    "You are a professional legal document writer. Generate well-formatted letter templates suitable for mail "
    "merge.\n"
    "\n"
    "Your letters should:\n"
    "- Be professional and appropriate for legal correspondence\n"
    "- Use the exact placeholder format provided (e.g., {{first_name}})\n"
    "- Fit on a single page when printed\n"
    "- Include appropriate disclaimers\n"
    "- Never make guarantees about case outcomes\n"
    "- Be empathetic but professional in tone";

namespace {

// Doubles as the answer of fallback_prompt, so an edit here also changes what is sent for a blank
// prompt. The placeholders it names are all found in kCommon or kCriminal.
constexpr std::string_view kDuiPrompt =
    "You are a professional writer at a law firm creating a mailer template for individuals recently charged with "
    "DUI.\n\nThe available data placeholders are:\n- {{first_name}} - Recipient's first name\n- {{last_name}} - "
    "Recipient's last name  \n- {{filing_date}} - Date the case was filed\n- {{arresting_agency}} - The agency that "
    "made the arrest\n- {{township}} - Township where incident occurred\n- {{county}} - County of jurisdiction\n- "
    "{{judge}} - Assigned judge\n- {{court}} - Court handling the case\n- {{charge_code}} - The charge "
    "code\n\nRequirements:\n- The letter should fit on a single page\n- Use a professional but empathetic tone\n- "
    "Include a clear call-to-action\n- Do not make guarantees about case outcomes\n- Include appropriate legal "
    "disclaimers\n- Format placeholders exactly as shown above with double curly braces\n\nGenerate a complete "
    "letter template ready for mail merge.";

// Names seven placeholders, each found in kCommon or kCriminal; a name outside those tables would
// be missing from the list that placeholders_for_case_type gives for "traffic".
constexpr std::string_view kTrafficPrompt =
    "You are a professional writer at a law firm creating a mailer template for individuals with traffic "
    "violations.\n\nThe available data placeholders are:\n- {{first_name}} - Recipient's first name\n- "
    "{{last_name}} - Recipient's last name  \n- {{filing_date}} - Date the case was filed\n- {{county}} - County of "
    "jurisdiction\n- {{court}} - Court handling the case\n- {{charge_code}} - The charge code\n- "
    "{{charge_description}} - Description of the violation\n\nRequirements:\n- The letter should fit on a single "
    "page\n- Use a professional but friendly tone\n- Include a clear call-to-action\n- Do not make guarantees about "
    "case outcomes\n- Include appropriate legal disclaimers\n- Format placeholders exactly as shown above with "
    "double curly braces\n\nGenerate a complete letter template ready for mail merge.";

constexpr std::string_view kCriminalPrompt =
    "You are a professional writer at a law firm creating a mailer template for individuals facing criminal "
    "charges.\n\nThe available data placeholders are:\n- {{first_name}} - Recipient's first name\n- {{last_name}} - "
    "Recipient's last name  \n- {{filing_date}} - Date the case was filed\n- {{arresting_agency}} - The agency that "
    "made the arrest\n- {{county}} - County of jurisdiction\n- {{judge}} - Assigned judge\n- {{court}} - Court "
    "handling the case\n- {{charge_code}} - The charge code\n- {{charge_description}} - Description of the "
    "charge\n\nRequirements:\n- The letter should fit on a single page\n- Use a professional and empathetic "
    "tone\n- Emphasize the importance of legal representation\n- Include a clear call-to-action\n- Do not make "
    "guarantees about case outcomes\n- Include appropriate legal disclaimers\n- Format placeholders exactly as "
    "shown above with double curly braces\n\nGenerate a complete letter template ready for mail merge.";

// Of the two entries in kCivil it names claim_amount; the others it uses come from kCommon.
constexpr std::string_view kCivilPrompt =
    "You are a professional writer at a law firm creating a mailer template for individuals named in civil "
    "lawsuits.\n\nThe available data placeholders are:\n- {{first_name}} - Recipient's first name\n- {{last_name}} "
    "- Recipient's last name  \n- {{filing_date}} - Date the case was filed\n- {{county}} - County of "
    "jurisdiction\n- {{court}} - Court handling the case\n- {{claim_amount}} - Amount claimed in the "
    "lawsuit\n\nRequirements:\n- The letter should fit on a single page\n- Use a professional and informative "
    "tone\n- Explain the importance of responding to civil complaints\n- Include a clear call-to-action\n- Do not "
    "make guarantees about case outcomes\n- Include appropriate legal disclaimers\n- Format placeholders exactly "
    "as shown above with double curly braces\n\nGenerate a complete letter template ready for mail merge.";

// Views into string literals, which live as long as the program, so the tables can be constexpr
// and need no copies until a list is built.
struct Entry {
  std::string_view placeholder;
  std::string_view description;
};

// Comes first in every list, in this order. The braces are part of the placeholder text.
constexpr Entry kCommon[] = {
    {"{{first_name}}", "Defendant's first name"},
    {"{{last_name}}", "Defendant's last name"},
    {"{{filing_date}}", "Case filing date"},
    {"{{county}}", "County name"},
    {"{{judge}}", "Assigned judge name"},
    {"{{court}}", "Court name/office"},
    {"{{docket_number}}", "Case docket number"},
    {"{{next_hearing_date}}", "Next hearing date"},
    {"{{street_address}}", "Street address"},
    {"{{city}}", "City"},
    {"{{state}}", "State"},
    {"{{zip}}", "ZIP code"},
};

// Also serves as the default: a case type that is not recognised as civil gets these four.
constexpr Entry kCriminal[] = {
    {"{{arresting_agency}}", "Arresting agency name"},
    {"{{township}}", "Township"},
    {"{{charge_code}}", "Primary charge code"},
    {"{{charge_description}}", "Primary charge description"},
};

constexpr Entry kCivil[] = {
    {"{{claim_amount}}", "Claim amount"},
    {"{{plaintiff}}", "Plaintiff name"},
};

// The lower limit counts bytes and the upper one code points, so ten two-byte letters already meet
// the minimum of 20.
constexpr std::size_t kMinPromptBytes = 20;
// The number is also written out in the message of validate_prompt, so the two must change
// together.
constexpr std::size_t kMaxPromptChars = 10000;

}  // namespace

// The fields are filled by position, so their order here must follow records::PromptTemplate. The
// prompt texts are copied into strings explicitly because a string_view does not convert to
// std::string by itself.
std::vector<records::PromptTemplate> default_prompts() {
  return {
      {"dui", "DUI Defense", "Letter template for individuals charged with DUI", std::string(kDuiPrompt), "Criminal"},
      {"traffic", "Traffic Violations", "Letter template for traffic violation cases", std::string(kTrafficPrompt),
       "Traffic"},
      {"criminal", "Criminal Defense", "General criminal defense letter template", std::string(kCriminalPrompt),
       "Criminal"},
      {"civil", "Civil Litigation", "Letter template for civil case defendants", std::string(kCivilPrompt), "Civil"},
  };
}

// The view points at a constant and stays valid for the whole run.
std::string_view fallback_prompt() { return kDuiPrompt; }

std::vector<records::Placeholder> placeholders_for_case_type(std::string_view case_type) {
  std::vector<records::Placeholder> out;
  // Taking the table as const auto& keeps its array type and length, so one lambda serves tables
  // of twelve, four and two entries.
  auto add = [&out](const auto& entries) {
    for (const Entry& e : entries) out.push_back({std::string(e.placeholder), std::string(e.description)});
  };
  add(kCommon);
  // "Landlord-Tenant" becomes "landlord-tenant" and gets 12 + 2 = 14 entries; "traffic" or an
  // empty text gets 12 + 4 = 16.
  const std::string lower = core::lower_text(case_type);
  if (lower == "civil" || lower == "lt" || lower == "landlord-tenant") add(kCivil);
  else add(kCriminal);
  return out;
}

std::optional<std::string> validate_prompt(std::string_view prompt) {
  // Trimming serves this test alone; the lengths below are taken from the prompt as given, outer
  // white space included.
  if (core::trim_unicode_space(prompt).empty()) return "Prompt cannot be empty";
  if (prompt.size() < kMinPromptBytes) return "Prompt is too short";
  std::size_t chars = 0;
  // Steps from one code point to the next by its encoded size, so 10000 two-byte letters count as
  // 10000 although they fill 20000 bytes. The loop relies on decode_utf8_at giving a size of at
  // least one.
  for (std::size_t pos = 0; pos < prompt.size(); pos += core::decode_utf8_at(prompt, pos).size) ++chars;
  if (chars > kMaxPromptChars) return "Prompt is too long (max 10000 characters)";
  return std::nullopt;
}

}  // namespace ai
