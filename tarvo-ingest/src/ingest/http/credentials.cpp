#include "ingest/http/credentials.hpp"

namespace tarvo_ingest::http {

TokenHolder::~TokenHolder() = default;

}  // namespace tarvo_ingest::http
