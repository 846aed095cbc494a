// Small services of the desktop platform: the ".env" loader, the data directory, the kind of
// installation, the URL opener, the host token and the process restart. Each function is safe
// to call from any thread unless noted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace shell {

// Loads KEY=VALUE lines of "{dir}/.env" into the environment; a variable already set keeps
// its value; loading stops at the first line that cannot be read. Returns how many were set.
// Not thread-safe: call before other threads start.
int load_dotenv(const std::string& dir);

// $XDG_DATA_HOME (default ~/.local/share) joined with "com.kestrelvane.browser"; "." as
// the base when neither is known.
std::string data_dir_path();
// Creates the directory (and parents) with mode 0700; false when it could not be made.
bool ensure_private_dir(const std::string& path);

// "deb" when this executable belongs to an installed Debian package, "appimage" for a
// self-contained executable its user may replace (file and folder writable), else "unknown".
std::string installation_type();

// Opens a mailto: (without query), tel:, http: or https: address with $BROWSER, else
// xdg-open. The program is started directly (no shell); the address is one argument.
kv::Result<void> open_url(std::string_view url);
// The same, and then waits up to `wait` for the opener: one that ends unsuccessfully within
// it (no browser could be found, say) is an error with its exit status.
kv::Result<void> open_url_checked(std::string_view url, std::chrono::milliseconds wait);

// Remembers the command line and the executable's path (resolved now, before an update can
// rename a new file over it) so restart_process can start the program again. Not thread-safe:
// call before other threads start.
void remember_command_line(int argc, char** argv);
// The path this executable was started from (without the " (deleted)" mark a replaced file
// gets), as remember_command_line resolved it; resolved now when nothing was remembered.
// Empty when unknown.
std::string executable_path();

// The token the host serves with: the one a restart handed over, else KESTRELVANE_HOST_TOKEN
// (the environment or .env); empty when neither is there. Removes both from the environment
// and overwrites their values where they lay, so neither a program this process starts nor
// /proc/{pid}/environ shows the token. Not thread-safe: call once, before other threads start.
std::string take_host_token();

// Replaces this process with a fresh start of the program now at executable_path() (an
// installed update, say) on the same port and token, so pages that are open keep working. The
// token passes in a descriptor the new program's environment names, never in the environment
// itself; this process's environment is never changed, and no other descriptor is inherited.
[[noreturn]] void restart_process(int port, const std::string& token);

}  // namespace shell
