// Random identifiers for new rows, states and file names. Reads the OS random source;
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace core {

// A random UUID version 4, lower case; the process stops if the OS random source fails.
std::string random_uuid();
// `bytes` random bytes as lower-case hex (from the OS random source, else std::random_device).
std::string random_hex(std::size_t bytes);

}  // namespace core
