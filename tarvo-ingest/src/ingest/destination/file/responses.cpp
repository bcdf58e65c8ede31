#include "ingest/destination/file/responses.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/destination/file/reading.hpp"

namespace tarvo_ingest::destination {

// In the list form every place must be present, bar `rejected_statuses` and
// the refusals' `where`, which came later: the keys absent when left out are
// "optional", which the list form needs.

const decode::Struct<OkSpec>& decode_shape(decode::Tag<OkSpec>) {
  static const auto s = decode::Struct<OkSpec>("OkSpec", decode::Unknown::Refuse)
                            .required("path", &OkSpec::path)
                            .custom("equals", decode::Presence::Required,
                                    [](decode::Context& c, const decode::Node& n, OkSpec& out) {
                                      return reading::any_value(c, n, out.equals);
                                    })
                            .optional("message", &OkSpec::message);
  return s;
}

const decode::Struct<MatchSpec>& decode_shape(decode::Tag<MatchSpec>) {
  static const auto s = decode::Struct<MatchSpec>("MatchSpec", decode::Unknown::Refuse)
                            .required("answer", &MatchSpec::answer)
                            .required("row", &MatchSpec::row);
  return s;
}

const decode::Struct<EntryTest>& decode_shape(decode::Tag<EntryTest>) {
  static const auto s =
      decode::Struct<EntryTest>("EntryTest", decode::Unknown::Refuse)
          .required("path", &EntryTest::path)
          .custom("equals", decode::Presence::Required, [](decode::Context& c, const decode::Node& n, EntryTest& out) {
            return reading::any_value(c, n, out.equals);
          });
  return s;
}

const decode::Struct<RejectedSpec>& decode_shape(decode::Tag<RejectedSpec>) {
  static const auto s = decode::Struct<RejectedSpec>("RejectedSpec", decode::Unknown::Refuse)
                            .required("path", &RejectedSpec::path)
                            .optional("index", &RejectedSpec::index)
                            .optional("matching", &RejectedSpec::matching)
                            .optional("message", &RejectedSpec::message)
                            .optional("code", &RejectedSpec::code)
                            .defaulted("where", &RejectedSpec::where);
  return s;
}

const decode::Struct<ReceiptSpec>& decode_shape(decode::Tag<ReceiptSpec>) {
  static const auto s = decode::Struct<ReceiptSpec>("ReceiptSpec", decode::Unknown::Refuse)
                            .required("id", &ReceiptSpec::id)
                            .required("request", &ReceiptSpec::request)
                            .required("status", &ReceiptSpec::status)
                            .required("pending", &ReceiptSpec::pending)
                            .required("failures", &ReceiptSpec::failures)
                            .required("count", &ReceiptSpec::count)
                            .required("reason", &ReceiptSpec::reason)
                            .required("polls", &ReceiptSpec::polls)
                            .required("wait_seconds", &ReceiptSpec::wait_seconds);
  return s;
}

const decode::Struct<ResponseSpec>& decode_shape(decode::Tag<ResponseSpec>) {
  static const auto s = decode::Struct<ResponseSpec>("ResponseSpec", decode::Unknown::Refuse)
                            .optional("accepted", &ResponseSpec::accepted)
                            .optional("rejected", &ResponseSpec::rejected)
                            .defaulted("rejected_statuses", &ResponseSpec::rejected_statuses)
                            .optional("ok", &ResponseSpec::ok)
                            .optional("receipt", &ResponseSpec::receipt);
  return s;
}

}  // namespace tarvo_ingest::destination
