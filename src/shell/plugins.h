// The gate of the framework services ("plugin:{service}|{operation}" commands): which
// operations the window grant lists, and the refusal texts for the rest. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace shell::plugins {

enum class Verdict { Granted, NotAllowed, Unknown };

// Granted: the grant lists it. NotAllowed: a known service's operation the grant leaves out
// (moving, resizing, closing or retitling a window, ...). Unknown: no service offers it.
Verdict check(std::string_view command);

// "Command {command} not allowed by ACL" or "Command {command} not found".
std::string refusal(std::string_view command, Verdict verdict);

}  // namespace shell::plugins
