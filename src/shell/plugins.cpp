/*
 * Decides from a fixed table whether a window may run a framework command, and words the answer
 * when it may not. check() splits the command into service and operation and looks both up in
 * kGrant; the caller passes a refused verdict on to refusal() for the text. The table is constant
 * and nothing else is shared, so the order of calls between threads does not matter.
 */
#include "shell/plugins.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace shell::plugins {
namespace {

// One row of the grant. The list does not own its strings; they stay valid because each row is
// initialized in place inside the static table. The table's size is written out, so a new service
// means raising that number too.
struct Service {
  std::string_view name;
  std::initializer_list<std::string_view> granted;
};

// The one grant of both windows; every other operation of these services is refused.
const std::array<Service, 14> kGrant{{
    {"app", {"version", "name", "identifier", "bundle_type", "tauri_version", "register_listener", "remove_listener"}},
    {"dialog", {"message", "ask", "confirm", "open", "save"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"fs", {"read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "read_dir", "stat",
            "lstat", "fstat", "exists", "open", "read", "write", "seek", "ftruncate", "create", "write_file",
            "write_text_file", "copy_file", "rename", "remove", "mkdir", "truncate", "watch", "unwatch"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
              "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp",
              "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator",
              "set_icon"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "basename", "extname", "is_absolute"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
              "set_show_menu_on_left_click", "set_title", "set_tooltip", "set_visible", "set_temp_dir_path"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows", "available_monitors", "current_monitor", "primary_monitor", "monitor_from_point",
                "cursor_position", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
                "theme", "title", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                "is_visible", "internal_toggle_maximize"}},
}};

}  // namespace

// Matching is exact and case-sensitive. "plugin:window|title" is Granted, "plugin:window|close" is
// NotAllowed because the window row leaves it out, and a service without a row is Unknown.
Verdict check(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return Verdict::Unknown;
  auto rest = command.substr(prefix.size());
  auto bar = rest.find('|');
  // A missing bar or an empty operation, as in "plugin:app|", names no operation and is Unknown
  // even when the service exists.
  if (bar == std::string_view::npos || bar + 1 >= rest.size()) return Verdict::Unknown;
  auto service = rest.substr(0, bar), operation = rest.substr(bar + 1);
  for (const auto& s : kGrant) {
    if (s.name != service) continue;
    bool listed = std::find(s.granted.begin(), s.granted.end(), operation) != s.granted.end();
    return listed ? Verdict::Granted : Verdict::NotAllowed;
  }
  return Verdict::Unknown;
}

// Only NotAllowed gets the ACL text. Any other verdict, Granted included, reads as "not found", so
// ask for a text only after check() has refused.
std::string refusal(std::string_view command, Verdict verdict) {
  return verdict == Verdict::NotAllowed ? fmt::format("Command {} not allowed by ACL", command)
                                        : fmt::format("Command {} not found", command);
}

}  // namespace shell::plugins
