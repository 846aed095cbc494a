/*
 * Gives each kind of progress event its fixed channel name and passes the payload on to
 * `App::emit`, which dumps it to JSON text and broadcasts it; a bare count becomes a JSON number
 * on the way.
 */
#include "runs/progress_events.h"

namespace progress {

void emit_enrichment_progress(shell::App& app, const codec::Json& p) { app.emit("enrichment:progress", p); }
void emit_enrichment_complete(shell::App& app, const codec::Json& c) { app.emit("enrichment:complete", c); }
void emit_enrichment_rate_limited(shell::App& app, std::uint32_t n) { app.emit("enrichment:rate-limited", n); }
void emit_validation_progress(shell::App& app, const codec::Json& p) { app.emit("validation:progress", p); }
void emit_validation_complete(shell::App& app, const codec::Json& c) { app.emit("validation:complete", c); }
void emit_validation_rate_limited(shell::App& app, std::uint32_t n) { app.emit("validation:rate-limited", n); }

}  // namespace progress
