// Progress events of enrichment and validation runs, broadcast to every page. An emit never
// fails its caller; any thread may emit.
#pragma once

#include <cstdint>

#include "codec/json.h"
#include "shell/app.h"

namespace progress {

// Payloads are the records' JSON (EnrichmentProgress, EnrichmentComplete); the rate-limited
// events carry the count of HTTP 429 answers in a row as a bare number.
void emit_enrichment_progress(shell::App& app, const codec::Json& progress);
void emit_enrichment_complete(shell::App& app, const codec::Json& complete);
void emit_enrichment_rate_limited(shell::App& app, std::uint32_t in_a_row);
void emit_validation_progress(shell::App& app, const codec::Json& progress);
void emit_validation_complete(shell::App& app, const codec::Json& complete);
void emit_validation_rate_limited(shell::App& app, std::uint32_t in_a_row);

}  // namespace progress
