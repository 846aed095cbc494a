// Random identifiers for new rows, states and file names. Reads the OS random source;
// safe to call from any thread.
#pragma once

#include <string>

namespace core {

// A random UUID version 4, lower case; the process stops if the OS random source fails.
std::string random_uuid();

}  // namespace core
