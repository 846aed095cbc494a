#include "keystore/keystore.h"

namespace keystore {

std::shared_ptr<Keystore> Keystore::open(std::string data_dir) {
  return std::shared_ptr<Keystore>(new Keystore(std::move(data_dir) + "/keys.dat"));
}

}  // namespace keystore
