// The storage commands: listing, transfer, file management, enabling and status of the
// tenant's storage area, and the export upload of bytes sent by the front end.
#pragma once

#include "core/errors.h"
#include "shell/dispatcher.h"

namespace commands {

// The file browser's calls wait on the store: they run on a lane of their own, 4 at once and
// at most 64 queued or running; one more is refused with the busy text.
inline constexpr std::string_view kStoreLaneName = "storage";
inline const shell::LaneSpec kStoreLane{
    .threads = 4,
    .capacity = 64,
    .busy_text = std::string(core::kStoreBusy),
};

void register_storage_commands(shell::Dispatcher& d);

}  // namespace commands
