// The lanes of the command families that wait on a remote peer, besides the store's
// (storage.h), the cloud exports' (export.h) and the identity provider's (auth/refresh.h).
// Each runs its calls on threads of its own, so that a stalled peer holds none of the workers
// the other commands need, and refuses a call past its cap at once with its text, and a call
// that waited 30 s in its queue without a thread then.
#pragma once

#include <string_view>

#include "shell/app.h"

namespace commands {

// AI letters: the chat-completions service, up to 2 minutes a letter.
inline constexpr std::string_view kAiLetterLaneName = "ai_letters";
inline const shell::LaneSpec kAiLetterLane{
    .threads = 4,
    .capacity = 16,
    .busy_text = "Too many AI letters are being written; please try again shortly.",
};

// The file exports, which ask the AI service for the genders gender.db does not hold.
inline constexpr std::string_view kFileExportLaneName = "file_exports";
inline const shell::LaneSpec kFileExportLane{
    .threads = 4,
    .capacity = 16,
    .busy_text = "Too many file exports are running; please try again shortly.",
};

// The test mail and the invitation mails: the tenant's SMTP server.
inline constexpr std::string_view kMailLaneName = "mail";
inline const shell::LaneSpec kMailLane{
    .threads = 4,
    .capacity = 16,
    .busy_text = "Too many e-mails are being sent; please try again shortly.",
};

// Enrichment and address validation: the web functions.
inline constexpr std::string_view kWebFunctionLaneName = "web_functions";
inline const shell::LaneSpec kWebFunctionLane{
    .threads = 4,
    .capacity = 16,
    .busy_text = "Too many enrichment or validation requests are running; please try again shortly.",
};

// The webhook test delivery; the event deliveries do not use this lane (webhooks/deliveries.h).
inline constexpr std::string_view kWebhookLaneName = "webhooks";
inline const shell::LaneSpec kWebhookLane{
    .threads = 4,
    .capacity = 16,
    .busy_text = "Too many webhook deliveries are running; please try again shortly.",
};

}  // namespace commands
