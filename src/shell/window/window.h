// The GTK + WebKitGTK main window. Runs on the main thread only.
#pragma once

#include "shell/window_options.h"

namespace shell::window {

// Fails with exit code 1 and a message when no display can be opened.
int run(const WindowOptions& options);

}  // namespace shell::window
