// ingest/template/templates.hpp: the one template environment of connector
// manifests and destination files.
//
//   template_::Templates templates;
//   auto path = template_::render_text(templates, "/v1/{{ window.start | date }}", context);
//   auto stop = template_::evaluate_expression(templates, "response.error.status == 'RESOURCE_EXHAUSTED'", context);
//   auto names = templates.names("{{ config.site_url | host }}");   // {"config"}
//
// The language is Jinja with chainable undefined values (a missing
// `response.error` is simply undefined), a fuel budget of 200,000 per render
// and, on top of the standard filters, the connector filters `date`, `iso`,
// `add_days`, `add_seconds`, `add_microseconds`, `unix_ms`, `wall_clock`, `values_of`, `host` and
// `link_next`. Time filters read an RFC 3339 date-time with an offset, or a
// "YYYY-MM-DD" date taken as midnight UTC, and work on UTC instants.
//
// Threads: a Templates is built once and then only read, so one environment
// may serve several threads at once; the texts it compiled are kept (under
// a lock) for their next render, and copies share them.
//
// (The namespace carries a trailing underscore because `template` is a C++
// keyword.)
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/template/time.hpp"
#include "jinja/environment.hpp"

namespace tarvo_ingest::template_ {

class Templates {
 public:
  Templates();

  // The top-level names of the variables the text reads and does not set
  // itself (attribute paths are not followed), or the engine's error when it
  // does not compile (its text(): "syntax error: … (in <string>:1)").
  std::expected<std::set<std::string>, jinja::Error> names(std::string_view text) const;
  std::expected<std::set<std::string>, jinja::Error> expression_names(std::string_view expression) const;

  const jinja::Environment& environment() const { return env_; }

  // The text compiled, from the texts kept when it was compiled before.
  std::expected<jinja::Template, jinja::Error> compiled(std::string_view text) const;
  std::expected<jinja::Expression, jinja::Error> compiled_expression(std::string_view expression) const;

  struct Kept;

 private:
  jinja::Environment env_;
  std::shared_ptr<Kept> kept_;
};

// Renders `text` with the context. A text without "{{" and "{%" comes back
// unchanged without being compiled. Failures are `config` errors reading
// "template `<text>`: <engine error>".
std::expected<std::string, error::IngestError> render_text(const Templates& templates, std::string_view text,
                                                           const jinja::Value& context);
std::expected<std::string, error::IngestError> render_text(const Templates& templates, std::string_view text,
                                                           const nlohmann::json& context);
// The same with the value of each `{{ … }}` written as `finalize` gives it.
std::expected<std::string, error::IngestError> render_text(const Templates& templates, std::string_view text,
                                                           const jinja::Value& context,
                                                           const jinja::Finalize& finalize);

// The text render_text gives, found without the template engine when the
// text is only plain text and outputs of a name or dotted path
// (`Bearer {{ secrets.token }}`) that the context holds as a string or an
// integer; none when it is anything else, and the caller renders it with
// render_text. Requests render such texts for every call, and this spares
// converting the whole context for them.
std::optional<std::string> render_plain(const Templates& templates, std::string_view text,
                                        const nlohmann::ordered_json& context);

// The truth of a single expression (no delimiters) by the template
// language's rules. Failures are `config` errors reading
// "condition `<expression>`: <engine error>".
std::expected<bool, error::IngestError> evaluate_expression(const Templates& templates, std::string_view expression,
                                                            const jinja::Value& context);
std::expected<bool, error::IngestError> evaluate_expression(const Templates& templates, std::string_view expression,
                                                            const nlohmann::json& context);

// A time value as the time filters read it: a text in any form read_time
// reads; the error is the template engine's invalid operation "<value> is
// not a time".
std::expected<Instant, jinja::Error> parse_time(const jinja::Value& value);

}  // namespace tarvo_ingest::template_
