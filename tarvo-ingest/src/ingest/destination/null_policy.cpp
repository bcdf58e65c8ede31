#include "ingest/destination/null_policy.hpp"

#include <fmt/format.h>

namespace tarvo_ingest::destination::sync {

std::expected<NullPolicyKind, decode::Error> visit_null_policy_kind(std::string_view kind) {
  if (kind == "skip") return NullPolicyKind::Skip;
  if (kind == "send_null") return NullPolicyKind::SendNull;
  if (kind == "default") return NullPolicyKind::Default;
  return std::unexpected(decode::Error{
      .message = fmt::format("unknown variant `{}`, expected one of `skip`, `send_null`, `default`", kind)});
}

}  // namespace tarvo_ingest::destination::sync
