/*
 * Turns address text into checked mailboxes and builds the complete text of an HTML mail.
 * parse_mailbox splits off the display name and passes the address through check_address and
 * check_domain. render_message does not repeat those address checks, so its mailboxes should come
 * from parse_mailbox; it only refuses line breaks in the subject and display names. HeaderField
 * then chooses between plain, quoted and encoded text and folds the lines, and the HTML follows as
 * base64. Nothing is kept between calls.
 */
#include "email/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/uuid.h"
#include "crypto/base64.h"

namespace email {
namespace {

constexpr std::size_t kMaxPlainHeader = 900;  // keeps every line under the 998-octet limit
constexpr std::size_t kLineChars = 76;        // a line holding encoded words, its header name included
constexpr std::size_t kMaxWordChars = 75;     // one encoded word
constexpr std::string_view kWordOpen = "=?UTF-8?B?", kWordClose = "?=";

// A lone CR or a lone LF counts too, not just the pair.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The RFC 5322 characters allowed in an unquoted word. The dot is not among them: check_address
// admits it separately, and a display name holding one gets quoted.
bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

std::string b64(std::string_view bytes) {
  return crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

kv::Result<void, std::string> check_domain(std::string_view d) {
  if (d.empty()) return std::unexpected(std::string("missing domain after '@'"));
  if (d.front() == '[') {
    if (d.size() < 3 || d.back() != ']') return std::unexpected(std::string("unterminated address literal"));
    for (char c : d.substr(1, d.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != 'I' && c != 'P' && c != 'v')
        return std::unexpected(fmt::format("invalid character '{}' in address literal", c));
    return {};
  }
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked like those before a dot:
  // "a.example" is checked at i = 1 (label 1) and at i = 9 (label 7).
  for (std::size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '.') {
      // Has to come before the hyphen test: with an empty label at i = 0, `d[i - 1]` would read
      // outside the text. It also refuses a trailing dot, as in "example.com.".
      if (label == 0) return std::unexpected(std::string("empty label in domain"));
      if (label > 63) return std::unexpected(std::string("domain label longer than 63 characters"));
      if (d[i - 1] == '-' || d[i - label] == '-') return std::unexpected(std::string("domain label starts or ends with '-'"));
      label = 0;
      continue;
    }
    char c = d[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
      return std::unexpected(fmt::format("invalid character '{}' in domain", c));
    ++label;
  }
  return {};
}

// Tests run from the whole text to its parts, and the first failure gives the reason. Quoted user
// parts are refused, because '"' is not an atext character.
kv::Result<void, std::string> check_address(std::string_view a) {
  if (a.empty()) return std::unexpected(std::string("empty address"));
  for (unsigned char c : a) {
    if (c >= 0x80) return std::unexpected(std::string("non-ASCII characters in an address are not supported"));
    if (c <= 0x20 || c == 0x7f) return std::unexpected(std::string("blank or control character in address"));
  }
  // The last '@' splits the address; an earlier one lands in the user part and is refused there as
  // an invalid character.
  auto at = a.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("missing '@' in address"));
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty()) return std::unexpected(std::string("missing user before '@'"));
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return std::unexpected(std::string("misplaced '.' in user part"));
  for (char c : local)
    if (!is_atext(c) && c != '.') return std::unexpected(fmt::format("invalid character '{}' in user part", c));
  if (a.size() > 254) return std::unexpected(std::string("address longer than 254 characters"));
  return check_domain(domain);
}

// Decides whether header text may go out unencoded. Tabs and other control characters say no, and
// so does text over 900 bytes, because plain text is written as one piece that is never folded,
// while encoded words can be spread over lines.
bool plain_ascii(std::string_view s) {
  if (s.size() > kMaxPlainHeader) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// One header field being written: "Name:" and then pieces, each after one blank, a piece that
// would pass kLineChars going onto a continuation line of its own.
class HeaderField {
 public:
  // `column_` reads `text_.size()`, which works because `text_` is declared, and so initialised,
  // first. Keep the members in that order.
  explicit HeaderField(std::string_view name) : text_(std::string(name) + ":"), column_(text_.size()) {}

  void add(std::string_view piece) {
    // The first piece stays on the name's line however long it is. Later ones wrap: at column 40 a
    // piece of 36 would reach 77, so it starts a new line and leaves the column at 37. The blank
    // added next is what marks that line as a continuation.
    if (pieces_ > 0 && column_ + 1 + piece.size() > kLineChars) {
      text_ += "\r\n";
      column_ = 0;
    }
    text_ += ' ';
    text_ += piece;
    column_ += 1 + piece.size();
    ++pieces_;
  }

  // `utf8` as RFC 2047 words, each as long as the line it starts on allows, no character split.
  void add_encoded(std::string_view utf8) {
    constexpr std::size_t frame = kWordOpen.size() + kWordClose.size();
    constexpr std::size_t least = frame + 8;  // room for one character of four bytes
    while (!utf8.empty()) {
      // The inner `min` keeps the unsigned subtraction from wrapping once the column has passed
      // the line length.
      std::size_t room = kLineChars - std::min(kLineChars, column_ + 1);
      if (room < least) room = kMaxWordChars;  // the word goes onto a line of its own
      room = std::min(room, kMaxWordChars);
      // Base64 turns 3 bytes into 4 characters. After "Subject:" the column is 8, so room is 67,
      // less the frame of 12 leaves 55, which holds 13 groups or 39 bytes. That word is 64
      // characters long and ends at column 73; the next has room 75 and takes up to 45 bytes.
      std::size_t n = std::min((room - frame) / 4 * 3, utf8.size());
      // If the byte after the cut is a UTF-8 continuation byte, the cut moves back to a character
      // start: in a run of two-byte characters 39 becomes 38. Stopping at 1 ensures progress even
      // when the input is not valid UTF-8.
      if (n < utf8.size())
        while (n > 1 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
      add(std::string(kWordOpen) + b64(utf8.substr(0, n)) + std::string(kWordClose));
      utf8.remove_prefix(n);
    }
  }

  // Short printable ASCII as it is, anything else encoded.
  void add_text(std::string_view text) {
    if (plain_ascii(text))
      add(text);
    else
      add_encoded(text);
  }

  // The address is written as one raw piece, never encoded or escaped, so it must already have
  // passed check_address.
  void add_mailbox(const Mailbox& m) {
    if (!m.name.empty()) add_display_name(m.name);
    add("<" + m.address + ">");
  }

  // Moves the text out, so the field is spent afterwards; the `&&` makes callers say so with
  // `std::move`.
  std::string done() && { return std::move(text_) + "\r\n"; }

 private:
  // Picks one of three forms: Ann Lee goes out bare, "Lee, Ann" needs quotes because of the comma,
  // and a name with a non-ASCII letter becomes encoded words.
  void add_display_name(std::string_view name) {
    if (!plain_ascii(name)) return add_encoded(name);
    bool atoms = true;
    for (char c : name)
      if (!is_atext(c) && c != ' ') atoms = false;
    if (atoms) return add(name);
    std::string quoted = "\"";
    for (char c : name) {
      // Quotes and backslashes are escaped; parse_mailbox undoes exactly this.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    add(quoted + "\"");
  }

  std::string text_;
  std::size_t column_;
  std::size_t pieces_ = 0;
};

// The English names come from tables because `strftime` would follow the locale. `gmtime_r` fills
// a local struct, so threads do not share a buffer, and it yields UTC, which makes the fixed
// "+0000" true.
std::string rfc5322_date(std::chrono::system_clock::time_point now) {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

kv::Result<Mailbox, std::string> parse_mailbox(std::string_view text) {
  if (has_line_break(text)) return std::unexpected(std::string("line breaks are not allowed in an address"));
  std::string_view s = trim(text);
  Mailbox m;
  if (!s.empty() && s.back() == '>') {
    // Searching from the end leaves any earlier '<' in the display name.
    auto open = s.rfind('<');
    if (open == std::string_view::npos) return std::unexpected(std::string("unbalanced '>' in address"));
    std::string_view name = trim(s.substr(0, open));
    std::string_view addr = s.substr(open + 1, s.size() - open - 2);
    // The size test keeps a lone '"' from counting as both opening and closing quote.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
      for (std::size_t i = 0; i < name.size(); ++i) {
        // Skips the backslash and keeps the character it protects; a backslash at the very end is
        // kept as it is.
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        m.name += name[i];
      }
    } else {
      m.name = std::string(name);
    }
    m.address = std::string(addr);
  } else {
    if (s.find_first_of("<>") != std::string_view::npos)
      return std::unexpected(std::string("unbalanced '<' in address"));
    m.address = std::string(s);
  }
  if (auto ok = check_address(m.address); !ok) return std::unexpected(std::move(ok).error());
  return m;
}

std::string header_field(std::string_view name, std::string_view text) {
  HeaderField field(name);
  field.add_text(text);
  return std::move(field).done();
}

kv::Result<std::string, std::string> render_message(const Message& m) {
  if (has_line_break(m.subject)) return std::unexpected(std::string("line breaks are not allowed in the subject"));
  if (has_line_break(m.from.name) || has_line_break(m.to.name))
    return std::unexpected(std::string("line breaks are not allowed in a display name"));
  // Without an '@', `npos + 1` wraps to 0 and the whole address is used.
  std::string domain = m.from.address.substr(m.from.address.rfind('@') + 1);
  std::string out;
  out += "Date: " + rfc5322_date(std::chrono::system_clock::now()) + "\r\n";
  out += "Message-ID: <" + core::random_uuid() + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  for (auto [name, box] : {std::pair{"From", &m.from}, std::pair{"To", &m.to}}) {
    HeaderField field(name);
    field.add_mailbox(*box);
    out += std::move(field).done();
  }
  out += header_field("Subject", m.subject);
  out += "Content-Type: text/html; charset=utf-8\r\n";
  // The second CRLF is the empty line that ends the headers; any new header must go above it.
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  std::string body = b64(m.html);
  // 76 characters carry 57 bytes, so 100 bytes of HTML give 136 characters on lines of 76 and 60.
  // Empty HTML gives no body line.
  for (std::size_t i = 0; i < body.size(); i += 76) out += body.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace email
