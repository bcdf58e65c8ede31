// canonical/phones.cpp: the phone function over the phone library.
#include "canonical/phones.hpp"

#include "duck/duck.hpp"
#include "phone/phone.hpp"

namespace tarvo_canonical::phones {

std::expected<void, errs::Error> install(duck::Connection& conn) {
  return conn.register_text_function(kFunction, [](std::string_view text) { return phone::international(text); });
}

}  // namespace tarvo_canonical::phones
