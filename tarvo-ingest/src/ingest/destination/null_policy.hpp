// ingest/destination/null_policy.hpp: what a destination sync sends for a mapped
// field whose value is null, read from the mapping's `kind` text.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "decode/decode_error.hpp"

namespace tarvo_ingest::destination::sync {

// In the order of the policy's variants.
enum class NullPolicyKind { Skip, SendNull, Default };

// "skip", "send_null" or "default", exactly; any other text gives the data
// error "unknown variant `{}`, expected one of `skip`, `send_null`, `default`".
std::expected<NullPolicyKind, decode::Error> visit_null_policy_kind(std::string_view kind);

}  // namespace tarvo_ingest::destination::sync
