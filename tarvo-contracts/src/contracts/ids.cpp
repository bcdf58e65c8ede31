#include "contracts/ids.hpp"

#include <algorithm>

#include <uuid/uuid.h>

namespace tarvo_contracts::ids {

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text);
}

std::string new_uuid_hex() {
  std::string id = new_uuid();
  std::erase(id, '-');
  return id;
}

}  // namespace tarvo_contracts::ids
