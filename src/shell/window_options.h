// The desktop window, loaded on demand from the module "kestrelvane-window.so" beside the
// executable (or in ../lib/kestrelvane-browser), so headless serving never loads GTK.
#pragma once

#include <string>

namespace shell {

struct WindowOptions {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string url;       // the host address with the launch token
  std::string data_dir;  // the web view's own storage (local storage survives restarts)
};

// Shows the window and runs its event loop on this (the main) thread until the window
// closes; returns the exit code, or 1 with a message when the module or a display is missing.
int run_window(const WindowOptions& options);

}  // namespace shell

// The module's entry point.
extern "C" int kestrelvane_window_run(const shell::WindowOptions* options);
