// What the desktop window needs to show the host's page. No GTK here.
#pragma once

#include <string>

namespace shell {

struct WindowOptions {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string url;       // the host address with the launch token
  std::string data_dir;  // the web view's own storage (local storage survives restarts)
};

// Shows the window and runs its event loop until the last window closes; returns the exit code.
using WindowRunner = int (*)(const WindowOptions&);

}  // namespace shell
