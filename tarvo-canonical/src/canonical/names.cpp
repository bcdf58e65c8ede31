// canonical/names.cpp: the literal writer, over the shared quoting.
#include "canonical/names.hpp"

#include "sqltext/quote.hpp"

namespace tarvo_canonical::names {

std::string literal(std::string_view text) { return sqltext::literal(text); }

}  // namespace tarvo_canonical::names
