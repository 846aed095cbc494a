// The update service's commands: "plugin:updater|check" and
// "plugin:updater|download_and_install" (progress as "updater:download-progress" events).
// Registration only; both wait on the update server and run on a lane of their own.
#pragma once

#include <string_view>

#include "shell/dispatcher.h"

namespace shell {

inline constexpr std::string_view kUpdateLaneName = "updates";
inline const LaneSpec kUpdateLane{
    .threads = 2,
    .capacity = 8,
    .busy_text = "An update check or download is already running; please try again shortly.",
};

void register_updater_commands(Dispatcher& d);

}  // namespace shell
