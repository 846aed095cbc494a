// The save and open dialogs and the file write of the framework services:
// "plugin:dialog|save", "plugin:dialog|open", "plugin:fs|write_file". In the window they show the
// desktop's file chooser; without one (--serve) the pages show their own dialog: the back end
// sends "dialog:request" {id, kind, options, defaultFolder}, a page answers with `dialog_answer`
// {id, path|null, replace?} (checked here; the answer "exists" asks the page to confirm
// replacing that file), and "dialog:closed" {id} tells every page it is over.
// `dialog_pending` answers the open request (or null) for a page that loads late.
// A page dialog ends (answered null, "dialog:closed") when the call that opened it is gone.
// A path a save dialog returned is granted for writing; write_file writes only granted paths.
// Registration only; thread-safe.
#pragma once

#include <chrono>

#include "shell/dispatcher.h"

namespace shell {

void register_dialog_commands(Dispatcher& d);

// How long a page dialog waits for an answer before it counts as cancelled (default 5 minutes).
void set_page_dialog_wait(std::chrono::milliseconds wait);

}  // namespace shell
