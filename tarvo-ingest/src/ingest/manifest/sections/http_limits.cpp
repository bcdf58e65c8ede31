#include "ingest/manifest/sections/http_limits.hpp"

#include "decode/decoder.hpp"
#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::error {

const decode::Enum<ErrorKind>& decode_shape(decode::Tag<ErrorKind>) {
  static const auto e = decode::Enum<ErrorKind>("Category", {{"auth", ErrorKind::Auth},
                                                             {"credential", ErrorKind::Credential},
                                                             {"permission", ErrorKind::Permission},
                                                             {"config", ErrorKind::Config},
                                                             {"validation", ErrorKind::Validation},
                                                             {"not_found", ErrorKind::NotFound},
                                                             {"data", ErrorKind::Data},
                                                             {"schema", ErrorKind::Schema},
                                                             {"rate_limit", ErrorKind::RateLimit},
                                                             {"server", ErrorKind::Server},
                                                             {"timeout", ErrorKind::Timeout},
                                                             {"transient", ErrorKind::Transient},
                                                             {"capacity", ErrorKind::Capacity},
                                                             {"internal", ErrorKind::Internal},
                                                             {"canceled", ErrorKind::Canceled},
                                                             {"empty", ErrorKind::Empty}});
  return e;
}

}  // namespace tarvo_ingest::error

namespace tarvo_ingest::manifest {

// A key that is absent when left out but may still be missing at the end of
// the list form is declared "defaulted" over an optional member: left out it
// keeps no value, and null reads as no value too.

const decode::Struct<HttpSpec>& decode_shape(decode::Tag<HttpSpec>) {
  static const auto s = decode::Struct<HttpSpec>("HttpSpec", decode::Unknown::Refuse)
                            .optional("base_url", &HttpSpec::base_url)
                            .defaulted("headers", &HttpSpec::headers)
                            .defaulted("timeout_seconds", &HttpSpec::timeout_seconds)
                            .defaulted("gzip", &HttpSpec::gzip)
                            .defaulted("budget", &HttpSpec::budget);
  return s;
}

const decode::Struct<BudgetSpec>& decode_shape(decode::Tag<BudgetSpec>) {
  static const auto s = decode::Struct<BudgetSpec>("BudgetSpec", decode::Unknown::Refuse)
                            .optional("label", &BudgetSpec::label)
                            .required("key", &BudgetSpec::key)
                            .required("rules", &BudgetSpec::rules);
  return s;
}

const decode::Struct<SlowDownSpec>& decode_shape(decode::Tag<SlowDownSpec>) {
  static const auto s = decode::Struct<SlowDownSpec>("SlowDownSpec", decode::Unknown::Refuse)
                            .required("when", &SlowDownSpec::when)
                            .required("wait_seconds", &SlowDownSpec::wait_seconds);
  return s;
}

const decode::Struct<LimitsSpec>& decode_shape(decode::Tag<LimitsSpec>) {
  static const auto s = decode::Struct<LimitsSpec>("LimitsSpec", decode::Unknown::Refuse)
                            .defaulted("budgets", &LimitsSpec::budgets)
                            .defaulted("slow_down", &LimitsSpec::slow_down);
  return s;
}

const decode::Struct<ErrorRule>& decode_shape(decode::Tag<ErrorRule>) {
  static const auto s = decode::Struct<ErrorRule>("ErrorRule", decode::Unknown::Refuse)
                            .defaulted("status", &ErrorRule::status)
                            .optional("when", &ErrorRule::when)
                            .required("category", &ErrorRule::category)
                            .optional("message", &ErrorRule::message)
                            .optional("wait_seconds", &ErrorRule::wait_seconds);
  return s;
}

const decode::Struct<ErrorsSpec>& decode_shape(decode::Tag<ErrorsSpec>) {
  static const auto s = decode::Struct<ErrorsSpec>("ErrorsSpec", decode::Unknown::Refuse)
                            .optional("message_path", &ErrorsSpec::message_path)
                            .defaulted("rules", &ErrorsSpec::rules)
                            .optional("default_message", &ErrorsSpec::default_message)
                            .optional("max_wait_seconds", &ErrorsSpec::max_wait_seconds)
                            .optional("on_success", &ErrorsSpec::on_success);
  return s;
}

const decode::Struct<CheckSpec>& decode_shape(decode::Tag<CheckSpec>) {
  static const auto s = decode::Struct<CheckSpec>("CheckSpec", decode::Unknown::Refuse)
                            .required("request", &CheckSpec::request)
                            .optional("expect", &CheckSpec::expect)
                            .optional("message", &CheckSpec::message);
  return s;
}

}  // namespace tarvo_ingest::manifest
