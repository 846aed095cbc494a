// Helpers shared by the record writers. Pure; thread-safe.
#pragma once

#include <vector>

#include "codec/json.h"

namespace records {

// A JSON array of the records, in list order; each record has an `encode` overload.
template <class T>
codec::Json encode_list(const std::vector<T>& items) {
  codec::Json out = codec::Json::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

}  // namespace records
