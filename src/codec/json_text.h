// A value already written as JSON text (by codec::dump or a writer that follows its rules),
// carried as is so that a large value needs no tree. Plain data.
#pragma once

#include <string>

namespace codec {

struct JsonText {
  std::string text;
};

}  // namespace codec
