/*
 * Builds the decode tables for rate periods and for manifest values whose shape alone tells which
 * form was written. An untagged table holds form functions; one returns false to pass the value on
 * to the next. Both LimitRule forms run through rule_form with a struct table of their own.
 */
#include "ingest/manifest/untagged.hpp"

#include "decode/decoder.hpp"

namespace tarvo_ingest::manifest {
namespace {

const decode::Struct<LimitRule::Rate>& rate_shape() {
  // Required keys together with Unknown::Refuse keep the two rule forms apart: `{concurrent: 10}`
  // lacks `requests`, fails here and goes on to the concurrent form, while a map with all three
  // keys fits neither.
  static const auto s = decode::Struct<LimitRule::Rate>("Rate", decode::Unknown::Refuse)
                            .required("requests", &LimitRule::Rate::requests)
                            .required("per", &LimitRule::Rate::per)
                            .expecting("struct variant LimitRule::Rate");
  return s;
}

const decode::Struct<LimitRule::Concurrent>& concurrent_shape() {
  static const auto s = decode::Struct<LimitRule::Concurrent>("Concurrent", decode::Unknown::Refuse)
                            .required("concurrent", &LimitRule::Concurrent::concurrent)
                            .expecting("struct variant LimitRule::Concurrent");
  return s;
}

// A rule is a map in both forms; the list form of a record is not a rule.
template <class Form>
bool rule_form(const decode::Struct<Form>& shape, decode::Context& c, const decode::Node& n, LimitRule& out) {
  if (!decode::expect_mapping(c, n, shape.expecting())) return false;
  // Decoding into a local means a failed form leaves `out` untouched for the next one. The type of
  // `f` then picks the variant's alternative.
  Form f{};
  if (!shape.decode(c, n, f)) return false;
  out.rule = f;
  return true;
}

bool names_form(decode::Context& c, const decode::Node& n, std::vector<std::string>& out) {
  // A lone text becomes a list of one, so `ga4_report` gives {"ga4_report"} and users of `names`
  // need not know which way it was written. An empty text gives one empty name, not an empty list.
  if (n.kind == decode::Kind::String) {
    out = {std::string(n.text())};
    return true;
  }
  return decode::decode_value(c, n, out);
}

}  // namespace

const decode::Enum<Per>& decode_shape(decode::Tag<Per>) {
  static const decode::Enum<Per> e(
      "Per", {{"second", Per::Second}, {"minute", Per::Minute}, {"hour", Per::Hour}, {"day", Per::Day}});
  return e;
}

const decode::Untagged<LimitRule>& decode_shape(decode::Tag<LimitRule>) {
  static const auto u = decode::Untagged<LimitRule>("LimitRule")
                            .form([](decode::Context& c, const decode::Node& n, LimitRule& out) {
                              return rule_form(rate_shape(), c, n, out);
                            })
                            .form([](decode::Context& c, const decode::Node& n, LimitRule& out) {
                              return rule_form(concurrent_shape(), c, n, out);
                            });
  return u;
}

const decode::Untagged<StreamExtends>& decode_shape(decode::Tag<StreamExtends>) {
  // One form is enough because names_form takes both spellings; the untagged wrapper still makes a
  // failure carry this type's own message.
  static const auto u = decode::Untagged<StreamExtends>("StreamExtends")
                            .form([](decode::Context& c, const decode::Node& n, StreamExtends& out) {
                              return names_form(c, n, out.names);
                            });
  return u;
}

const decode::Untagged<ParamValue>& decode_shape(decode::Tag<ParamValue>) {
  static const auto u = decode::Untagged<ParamValue>("ParamValue").form<std::string>().form<std::vector<std::string>>();
  return u;
}

}  // namespace tarvo_ingest::manifest
