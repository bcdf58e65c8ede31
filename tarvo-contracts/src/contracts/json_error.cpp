#include "contracts/json_error.hpp"

#include "decode/decode_error.hpp"

namespace tarvo_contracts {

std::string JsonError::text() const {
  decode::Error e;
  e.message = message;
  e.position = at;
  return e.located_message();
}

JsonError json_error(const decode::Error& error) { return {error.message, error.position}; }

}  // namespace tarvo_contracts
