#include "ingest/destination/phone.hpp"

#include "phone/phone.hpp"

namespace tarvo_ingest::destination::normalise {

std::optional<std::string> e164_number(std::string_view text, std::optional<std::string_view> region) {
  return phone::e164(text, region.value_or(""));
}

}  // namespace tarvo_ingest::destination::normalise
