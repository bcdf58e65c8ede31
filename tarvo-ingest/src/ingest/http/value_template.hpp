// ingest/http/value_template.hpp: JSON request bodies rendered from templates.
//
//   json: {limit: "{{ config.page_size }}", ids: "{{ parent.ids }}", after: "{{ page.token }}"}
//   auto body = http::render_request_template(*spec.json, templates, context);
//   // {"limit": 100, "ids": ["a", "b"]}  (a number stays a number; the unset token is left out)
//
// A string that is one expression and nothing else gives its value's JSON
// kind; any other string is rendered as text. Strings and entries that
// render to nothing (null, empty text) are left out of their object or array.
// Both functions are pure.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"

namespace jinja {
class Value;
}

namespace tarvo_ingest::template_ {
class Templates;

std::expected<nlohmann::ordered_json, error::IngestError> evaluate_value(const Templates& templates,
                                                                         std::string_view expression,
                                                                         const jinja::Value& context);

// One expression's value as JSON; failures read "`{}`: {}".
std::expected<nlohmann::ordered_json, error::IngestError> evaluate_value(const Templates& templates,
                                                                         std::string_view expression,
                                                                         const nlohmann::ordered_json& context);
}  // namespace tarvo_ingest::template_

namespace tarvo_ingest::http {

// The rendered value, or none when it is to be left out.
std::expected<std::optional<nlohmann::ordered_json>, error::IngestError> render_request_template(
    const nlohmann::ordered_json& value, const template_::Templates& templates, const nlohmann::ordered_json& context);
std::expected<std::optional<nlohmann::ordered_json>, error::IngestError> render_request_template(
    const nlohmann::ordered_json& value, const template_::Templates& templates, const jinja::Value& context);

}  // namespace tarvo_ingest::http
