// Helpers the JSON reader and decoder share. Pure functions; thread-safe.
#pragma once

#include <exception>
#include <string>

#include "codec/json.h"

namespace codec::detail {

// " at line {line} column {column}".
std::string position_suffix(Pos p);

// The error text of an exception thrown while reading JSON.
std::string exception_text(const std::exception& e);

}  // namespace codec::detail
