// Mailbox parsing and the text of one HTML message (RFC 5322 headers, RFC 2047 encoded words
// for non-ASCII header text, base64 body). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace email {

struct Mailbox {
  std::string name;     // display name, may be empty
  std::string address;  // local@domain, ASCII
};

// "addr@example.com", "Name <addr@example.com>" or "\"Name\" <addr@example.com>". Failure: the
// reason, e.g. "missing '@' in address". Line breaks anywhere are refused.
kv::Result<Mailbox, std::string> parse_mailbox(std::string_view text);

// The field "{name}: {text}" with its CRLF: the text as it is when it is short printable ASCII,
// else RFC 2047 words (UTF-8, base64) folded so that no line, the name included, passes 76
// characters.
std::string header_field(std::string_view name, std::string_view text);

struct Message {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string html;
};

// The whole message with CRLF line ends: Date, Message-ID, MIME-Version, From, To, Subject,
// Content-Type text/html; charset=utf-8, base64 body. Failure: a header with a line break.
kv::Result<std::string, std::string> render_message(const Message& m);

}  // namespace email
