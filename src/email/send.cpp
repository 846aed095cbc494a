/*
 * Delivers one HTML mail through an SMTP server chosen from the tenant's settings. send_email
 * turns exceptions into error results around send, which picks a Route, parses both mailboxes and
 * renders the message before transmit opens a connection, so bad settings or addresses fail
 * without network traffic. During the libcurl session read_upload feeds the message and
 * watch_reply follows the server's answers in an AuthWatch, which transmit reads afterwards to
 * choose the error. The password is needed to hide it in a quoted refusal, so it is wiped only
 * after that text is built.
 */
#include "email/send.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/settings.h"
#include "crypto/base64.h"
#include "email/message.h"
#include "net/curl_tls.h"
#include "net/reply_body.h"

namespace email {
namespace {

using core::EmailError;
using core::EmailProvider;

// Used for connecting, for waiting on a server reply and for a stalled transfer, each on its own.
constexpr long kNetworkTimeoutSeconds = 60;
constexpr long kSessionTimeoutSeconds = 180;  // the whole session, however the server paces it
constexpr std::string_view kNoAuthOffered =
    "The server does not offer authentication (AUTH) for the login that is set; nothing was sent";
constexpr std::int32_t kDefaultPort = 587;
// Longest server reply quoted in an error text, in bytes before the cut mark (an SMTP reply
// line's limit).
constexpr std::size_t kMaxReplyText = 512;
constexpr std::size_t kMaxReplyRead = 4096;  // of a reply kept while it is read
constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kBrand = "Kestrelvane";

// Selects the kind of error that route problems are reported as; Own covers both providers whose
// host comes from the settings.
enum class Relay { Own, Mailgun, Sendgrid };

// The defaults matter: the Mailgun and SendGrid branches never touch `starttls`, so those sessions
// require it, and only an own server's settings can turn it off.
struct Route {
  Relay relay = Relay::Own;
  std::string host;
  std::int32_t port = kDefaultPort;
  bool starttls = true;
  std::string user;
  std::string password;
};

EmailError relay_error(Relay relay, std::string_view cause) {
  switch (relay) {
    case Relay::Mailgun: return EmailError::mailgun_relay(cause);
    case Relay::Sendgrid: return EmailError::sendgrid_relay(cause);
    case Relay::Own: break;
  }
  return EmailError::smtp_relay(cause);
}

// A relay's port setting, else 587.
kv::Result<std::int32_t, EmailError> relay_port(const char* setting, Relay relay) {
  auto text = core::env(setting);
  if (!text) return kDefaultPort;
  try {
    std::size_t used = 0;
    long v = std::stol(*text, &used);
    // `used` must reach the end, so "587x" is refused. Text that is no number makes `stol` throw
    // and ends in the same error below. "70000" passes here; transmit tests the range 1 to 65535.
    if (used == text->size() && v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
  } catch (const std::exception&) {
  }
  return std::unexpected(relay_error(relay, fmt::format("{} is not a port number", setting)));
}

// The route of step 2: provider checks in their fixed order.
kv::Result<Route, EmailError> choose_route(const records::EmailSettings& s) {
  // Each missing setting ends the choice with its own text, so the order of the checks decides
  // which one is reported when several are missing.
  Route r;
  switch (s.provider) {
    case EmailProvider::None: return std::unexpected(EmailError::not_configured("No email provider configured"));
    case EmailProvider::Mailgun:
      if (!s.api_key) return std::unexpected(EmailError::not_configured("Mailgun API key not configured"));
      if (!s.api_domain) return std::unexpected(EmailError::not_configured("Mailgun domain not configured"));
      r.relay = Relay::Mailgun;
      r.host = core::env("MAILGUN_SMTP_HOST").value_or("smtp.mailgun.org");
      r.port = TRY(relay_port("MAILGUN_SMTP_PORT", r.relay));
      r.user = "postmaster@" + *s.api_domain;
      r.password = *s.api_key;
      break;
    case EmailProvider::Sendgrid:
      if (!s.api_key) return std::unexpected(EmailError::not_configured("SendGrid API key not configured"));
      r.relay = Relay::Sendgrid;
      r.host = core::env("SENDGRID_SMTP_HOST").value_or("smtp.sendgrid.net");
      r.port = TRY(relay_port("SENDGRID_SMTP_PORT", r.relay));
      r.user = "apikey";
      r.password = *s.api_key;
      break;
    case EmailProvider::GoogleSmtp:
    case EmailProvider::CustomSmtp:
      if (!s.smtp_host) return std::unexpected(EmailError::not_configured("SMTP host not configured"));
      r.port = s.smtp_port.value_or(kDefaultPort);
      if (!s.smtp_username) return std::unexpected(EmailError::not_configured("SMTP username not configured"));
      if (!s.smtp_password) return std::unexpected(EmailError::not_configured("SMTP password not configured"));
      r.host = *s.smtp_host;
      r.starttls = s.smtp_use_tls;
      r.user = *s.smtp_username;
      r.password = *s.smtp_password;
      break;
  }
  // Checked for each provider that gets this far; send dereferences `from_email` on the strength
  // of this test.
  if (!s.from_email) return std::unexpected(EmailError::not_configured("From email not configured"));
  return r;
}

// The URL authority of a host name or IP literal; nothing that could change the URL passes.
kv::Result<std::string, std::string> url_host(std::string_view host) {
  if (host.empty()) return std::unexpected(std::string("empty host name"));
  // A colon is taken to mean an IPv6 literal. Brackets are removed if present and put back, so
  // "::1" and "[::1]" both give "[::1]". A port written into the name, as in "mail.example:25", is
  // refused because 'm' is not a hex digit.
  if (host.find(':') != std::string_view::npos) {
    std::string_view inner = host;
    if (inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    for (char c : inner)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::unexpected(fmt::format("invalid host name \"{}\"", host));
    return "[" + std::string(inner) + "]";
  }
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return std::unexpected(fmt::format("invalid host name \"{}\"", host));
  return std::string(host);
}

// Holds a view, so the rendered message must outlive the transfer.
struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

size_t read_upload(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  // Copies the smaller of the buffer and what is left. Once all is sent this is 0, which tells
  // libcurl that the upload is complete.
  size_t len = std::min(size * n, u->data.size() - u->at);
  std::memcpy(buf, u->data.data() + u->at, len);
  u->at += len;
  return len;
}

// Reads the server's replies (libcurl passes them as header lines): with a login set, a final
// EHLO reply that offers no AUTH ends the session before MAIL FROM, so mail never goes out
// unauthenticated. The replies after that EHLO are kept one at a time, so that a refused
// login can name the server's answer.
struct AuthWatch {
  int ehlo_reply = 2;  // the greeting is reply 1; with STARTTLS the final EHLO is reply 4
  int replies = 0;
  bool auth_offered = false;
  bool refused = false;
  std::string reading;  // the reply being read: its code, then each line's text after a blank
  std::string last;     // the last complete reply after the final EHLO
};

// Keeps one line of a reply after the final EHLO; `last_line` completes the reply.
void keep_reply_line(AuthWatch& w, std::string_view line, bool last_line) {
  // Drops the three-digit code and the separator after it, leaving the line's text.
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The code is stored once per reply: "535-5.7.8 Bad" followed by "535 5.7.8 Retry" becomes "535
  // 5.7.8 Bad 5.7.8 Retry".
  if (w.reading.empty()) w.reading.assign(line.substr(0, 3));
  // The strict comparison leaves room for the blank, so the subtraction below cannot wrap. Text
  // past the limit is dropped, yet the reply still completes.
  if (!text.empty() && w.reading.size() < kMaxReplyRead) {
    w.reading += ' ';
    w.reading.append(text.substr(0, kMaxReplyRead - w.reading.size()));
  }
  if (!last_line) return;
  w.last = std::move(w.reading);
  w.reading.clear();
}

bool starts_with_auth(std::string_view text) {
  if (text.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != "AUTH"[i]) return false;
  // The keyword must end here: "AUTH LOGIN" and "AUTH=LOGIN" count, "AUTHX" does not.
  return text.size() == 4 || text[4] == ' ' || text[4] == '=' || text[4] == '\r' || text[4] == '\n';
}

// Called by libcurl for each reply line. Returning `len` lets the session go on; any other count
// aborts it.
size_t watch_reply(char* buf, size_t size, size_t n, void* p) {
  auto* w = static_cast<AuthWatch*>(p);
  const size_t len = size * n;
  std::string_view line(buf, len);
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0]))) return len;
  // In SMTP a '-' after the code announces more lines of the same reply, so replies are counted on
  // their last line only.
  const bool last = line.size() == 3 || line[3] != '-';
  if (line.size() > 4 && line.starts_with("250") && starts_with_auth(line.substr(4))) w->auth_offered = true;
  // Runs before the counter moves, so the final EHLO reply itself is not kept, only those after
  // it.
  if (w->replies >= w->ehlo_reply) keep_reply_line(*w, line, last);
  if (!last) return len;
  ++w->replies;
  // An offer in any reply but the final EHLO is forgotten. With STARTTLS this drops what the
  // server announced before encryption began.
  if (w->replies != w->ehlo_reply) {
    w->auth_offered = false;
    return len;
  }
  if (line[0] != '2') {
    ++w->ehlo_reply;  // EHLO refused: the HELO reply that follows offers nothing
    w->auth_offered = false;
    return len;
  }
  if (!w->auth_offered) {
    // The flag is what tells this stop apart from other failures, since libcurl reports an aborted
    // callback only as a write error.
    w->refused = true;
    return 0;  // ends the transfer
  }
  return len;
}

// A plain `memset` on a string about to be freed may be optimised away; `OPENSSL_cleanse` is not.
// The length stays as it was.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::string base64_of(std::string_view text) {
  return crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The server's reply to a refused login as one line of an error text: control characters are
// blanks, the secret is hidden in each form the client sent it (as typed, in base64, inside the
// PLAIN message), and a long reply is cut.
std::string login_refusal(std::string reply, const Route& route) {
  // The SASL PLAIN layout with an empty first field: NUL, user, NUL, password.
  std::string plain_message = '\0' + route.user + '\0' + route.password;
  // The encoded forms come before the raw password: a short password could occur inside them, and
  // replacing it first would break up the longer match.
  std::string forms[] = {base64_of(plain_message), base64_of(route.password), route.password};
  wipe(plain_message);
  for (const auto& form : forms) {
    // An empty form would match at every position, and the loop would keep inserting marks.
    if (form.empty()) continue;
    // The search resumes behind the mark. With the password "hidden" it would otherwise find the
    // mark's own text again and never end.
    for (auto at = reply.find(form); at != std::string::npos; at = reply.find(form, at + kHidden.size()))
      reply.replace(at, form.size(), kHidden);
  }
  for (auto& form : forms) wipe(form);
  std::string line = net::utf8_lossy(reply);
  wipe(reply);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // The cut comes last; made earlier, it could leave part of the password that no longer matches a
  // whole form.
  return fmt::format("The server refused the login: {}", net::error_excerpt(line, kMaxReplyText));
}

// A refusal of the login other than of the credentials (535), or nothing.
bool names_its_reason(const std::string& reply) {
  // "454 ..." and "534 ..." qualify. For "535 ..." the answer is no, and transmit falls back to
  // libcurl's own error text.
  return reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') && !reply.starts_with("535");
}

// Takes the route by value so that it owns the password copy it wipes after the session.
kv::Result<void, EmailError> transmit(Route route, const Mailbox& from, const Mailbox& to, const std::string& data) {
  net::curl_global_once();

  if (route.port < 1 || route.port > 65535)
    return std::unexpected(relay_error(route.relay, fmt::format("port {} is outside 1 to 65535", route.port)));
  auto host = url_host(route.host);
  if (!host) return std::unexpected(relay_error(route.relay, host.error()));
  const std::string extra_ca = net::extra_ca_file();
  if (route.starttls && !extra_ca.empty()) {
    // Opened only to find out early whether it can be read, so the error can name the file.
    // Without STARTTLS the file is not used and not tested.
    if (std::FILE* f = std::fopen(extra_ca.c_str(), "r")) std::fclose(f);
    else {
      std::string cause = fmt::format("cannot read the CA file {}", extra_ca);
      return std::unexpected(route.relay == Relay::Own ? EmailError::tls(cause) : relay_error(route.relay, cause));
    }
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(relay_error(route.relay, "cannot create an SMTP client"));
  CURL* h = curl.get();
  const std::string url = fmt::format("smtp://{}:{}", *host, route.port);
  const std::string mail_from = "<" + from.address + ">";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
      curl_slist_append(nullptr, ("<" + to.address + ">").c_str()), curl_slist_free_all);
  Upload upload{data};
  // Starts empty because libcurl may fail without writing a text; the first byte later decides
  // whether `curl_easy_strerror` is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for timeouts, which matters when several threads send at
  // once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kNetworkTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, kNetworkTimeoutSeconds);
  // Together with the next option: less than 1 byte per second over 60 seconds ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kNetworkTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kSessionTimeoutSeconds);
  // CURLUSESSL_ALL makes the session fail when the server cannot do STARTTLS, instead of going on
  // in plain text.
  curl_easy_setopt(h, CURLOPT_USE_SSL, route.starttls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  const std::string tls_ca = route.starttls ? extra_ca : std::string();  // the CA file serves STARTTLS only
  net::verify_tls(h, tls_ca);
  curl_easy_setopt(h, CURLOPT_USERNAME, route.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, route.password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  // libcurl copies string options but not this list, so `rcpt` must live until the transfer is
  // over.
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  AuthWatch watch;
  // With STARTTLS the replies are greeting, EHLO, STARTTLS and the second EHLO, hence 4; without
  // it greeting and EHLO, hence 2.
  watch.ehlo_reply = route.starttls ? 4 : 2;
  // With an empty user there is no login to insist on, so the session runs unwatched.
  if (!route.user.empty()) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watch_reply);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  }

  CURLcode rc = curl_easy_perform(h);
  // Closed by hand because cleanup can still call the header callback, and `watch`, declared after
  // the handle, would otherwise be destroyed before it. It also has to precede the wipes of the
  // kept replies.
  curl.reset();
  std::optional<std::string> refusal;
  // Needs `route.password` intact to hide it, so it must stay above the wipes.
  if (rc == CURLE_LOGIN_DENIED && names_its_reason(watch.last)) refusal = login_refusal(std::move(watch.last), route);
  wipe(watch.last);
  wipe(watch.reading);
  wipe(route.password);
  // Tested before `rc`, which for this stop would only yield a general write error.
  if (watch.refused) return std::unexpected(EmailError::send_failed(std::string(kNoAuthOffered)));
  if (refusal) return std::unexpected(EmailError::send_failed(std::move(*refusal)));
  if (rc == CURLE_OK) return {};
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A malformed URL is a fault of the route, so it is reported as a relay error; remaining
  // failures end as send_failed.
  if (rc == CURLE_URL_MALFORMAT) return std::unexpected(relay_error(route.relay, text));
  if (rc == CURLE_SSL_CACERT_BADFILE && route.relay == Relay::Own) return std::unexpected(EmailError::tls(text));
  return std::unexpected(EmailError::send_failed(std::move(text)));
}

kv::Result<void, EmailError> send(const records::EmailSettings& settings, std::string_view to_text,
                                  std::string_view subject, std::string_view html) {
  if (!settings.enabled) return std::unexpected(EmailError::not_configured("Email sending is disabled"));
  auto route = TRY(choose_route(settings));

  std::string sender = fmt::format("{} <{}>", settings.from_name ? *settings.from_name : std::string(kBrand),
                                   *settings.from_email);
  auto from = parse_mailbox(sender);
  if (!from) return std::unexpected(EmailError::invalid_from_address(from.error()));
  auto to = parse_mailbox(to_text);
  if (!to) return std::unexpected(EmailError::invalid_to_address(to.error()));
  auto data = render_message(Message{*from, *to, std::string(subject), std::string(html)});
  if (!data) return std::unexpected(EmailError::message_build(std::move(data).error()));
  return transmit(std::move(route), *from, *to, *data);
}

}  // namespace

kv::Result<void, core::EmailError> send_email(const records::EmailSettings& settings, std::string_view to,
                                              std::string_view subject, std::string_view html) {
  // Callers get each failure as a result: exceptions such as `std::bad_alloc` become send_failed,
  // and the second handler covers types not derived from `std::exception`.
  try {
    return send(settings, to, subject, html);
  } catch (const std::exception& e) {
    return std::unexpected(EmailError::send_failed(e.what()));
  } catch (...) {
    return std::unexpected(EmailError::send_failed("unexpected failure"));
  }
}

}  // namespace email
