/*
 * Reads and writes a tenant's outgoing e-mail settings as JSON and decides whether they are
 * complete for the chosen provider. The reader maps the provider's name to an index in
 * kProviderNames and casts it to the enumeration, while the writer takes the name from
 * core::as_str, so the two must agree for settings to survive a round trip. The completeness check
 * works on the record alone, however it was filled.
 */
#include "records/email_settings.h"

#include <array>

namespace records {
namespace {

// Position carries the meaning: an index found in this table is cast straight to
// core::EmailProvider, so the names must stand in the enumerators' order.
constexpr std::array<std::string_view, 5> kProviderNames = {"none", "mailgun", "sendgrid", "google_smtp",
                                                            "custom_smtp"};

}  // namespace

// Tests presence, not content, so an empty string counts as set. The provider's own fields are
// checked first, then from_email, which every provider needs: Sendgrid with an api_key but no
// from_email gives false.
bool EmailSettings::is_configured() const {
  if (!enabled) return false;
  switch (provider) {
    case core::EmailProvider::None: return false;
    case core::EmailProvider::Mailgun:
      if (!api_key || !api_domain) return false;
      break;
    case core::EmailProvider::Sendgrid:
      if (!api_key) return false;
      break;
    case core::EmailProvider::GoogleSmtp:
    case core::EmailProvider::CustomSmtp:
      if (!smtp_host || !smtp_username || !smtp_password) return false;
      break;
  }
  return from_email.has_value();
}

codec::Json encode(const EmailSettings& s) {
  using codec::opt;
  codec::Json out = codec::Json::object();
  out["provider"] = std::string(core::as_str(s.provider));
  out["enabled"] = s.enabled;
  out["smtp_host"] = opt(s.smtp_host);
  out["smtp_port"] = opt(s.smtp_port);
  out["smtp_username"] = opt(s.smtp_username);
  out["smtp_password"] = opt(s.smtp_password);
  out["smtp_use_tls"] = s.smtp_use_tls;
  out["api_key"] = opt(s.api_key);
  out["api_domain"] = opt(s.api_domain);
  out["from_email"] = opt(s.from_email);
  out["from_name"] = opt(s.from_name);
  out["reply_to"] = opt(s.reply_to);
  out["updated_at"] = opt(s.updated_at);
  return out;
}

}  // namespace records

kv::Result<records::EmailSettings, std::string> codec::Decode<records::EmailSettings>::from(const codec::Value& v) {
  records::EmailSettings s;
  // Holds s by reference, which works because the whole chain below has run before s is returned.
  // An unknown name fails here with the text from decode_variant and leaves provider unchanged.
  auto provider = [&s](const codec::Value& p) -> codec::DecodeResult {
    auto index = codec::decode_variant(p, records::kProviderNames);
    if (!index) return std::unexpected(std::move(index).error());
    s.provider = static_cast<core::EmailProvider>(*index);
    return {};
  };
  auto r = codec::ObjectReader(v, "struct EmailSettings")
               .field("provider", true, provider)
               .required("enabled", s.enabled)
               .optional("smtp_host", s.smtp_host)
               .optional("smtp_port", s.smtp_port)
               .optional("smtp_username", s.smtp_username)
               .optional("smtp_password", s.smtp_password)
               .required("smtp_use_tls", s.smtp_use_tls)
               .optional("api_key", s.api_key)
               .optional("api_domain", s.api_domain)
               .optional("from_email", s.from_email)
               .optional("from_name", s.from_name)
               .optional("reply_to", s.reply_to)
               .optional("updated_at", s.updated_at)
               .accept_array()
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return s;
}
