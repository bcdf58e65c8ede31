#include "testkit/sheet/sheet.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "testkit/file_text.hpp"
#include "testkit/reading.hpp"

namespace tarvo_testkit::sheet {
namespace {

Json empty_object() {
  static const Json empty = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object());
  return empty;
}

// A ratio is written as a list of exactly its two fields.
struct RatioShape {
  bool decode(decode::Context& c, const decode::Node& n, Ratio& out) const {
    std::vector<std::string> fields;
    if (!Value<std::vector<std::string>>::read(c, n, fields)) return false;
    if (n.kind == decode::Kind::Null || fields.size() != 2)
      return c.fail(
          fmt::format("invalid length {}, expected a list of two fields (numerator, denominator)", fields.size()));
    out = Ratio{std::move(fields[0]), std::move(fields[1])};
    return true;
  }
};

}  // namespace

// Outside the unnamed namespace, so that the value readers find it.
const RatioShape& decode_shape(decode::Tag<Ratio>) {
  static const RatioShape shape;
  return shape;
}

const Record<Refusal>& decode_shape(decode::Tag<Refusal>) {
  static const Record<Refusal> r(Fields<Refusal>("Refusal").required("status", &Refusal::status).rest(&Refusal::fields),
                                 [](Refusal& v) {
                                   if (!v.fields) v.fields = empty_object();
                                 });
  return r;
}

const Record<TokenAnswer>& decode_shape(decode::Tag<TokenAnswer>) {
  static const Record<TokenAnswer> r(
      Fields<TokenAnswer>("TokenAnswer").required("status", &TokenAnswer::status).required("body", &TokenAnswer::body));
  return r;
}

const Record<ClientCredentials>& decode_shape(decode::Tag<ClientCredentials>) {
  static const Record<ClientCredentials> r(Fields<ClientCredentials>("ClientCredentials")
                                               .required("post", &ClientCredentials::post)
                                               .required("docs", &ClientCredentials::docs)
                                               .required("expires_in", &ClientCredentials::expires_in)
                                               .defaulted("answer", &ClientCredentials::answer)
                                               .required("refused", &ClientCredentials::refused)
                                               .defaulted("basic", &ClientCredentials::basic));
  return r;
}

const Record<OidcSignin>& decode_shape(decode::Tag<OidcSignin>) {
  static const Record<OidcSignin> r(Fields<OidcSignin>("OidcSignin")
                                        .required("authorize", &OidcSignin::authorize)
                                        .required("signin", &OidcSignin::signin)
                                        .required("token", &OidcSignin::token)
                                        .required("docs", &OidcSignin::docs)
                                        .required("cookie", &OidcSignin::cookie)
                                        .required("user", &OidcSignin::user)
                                        .required("password", &OidcSignin::password)
                                        .required("expires_in", &OidcSignin::expires_in)
                                        .required("signed_in", &OidcSignin::signed_in)
                                        .required("refused", &OidcSignin::refused)
                                        .required("grant_refused", &OidcSignin::grant_refused)
                                        .defaulted("id_token_bearer", &OidcSignin::id_token_bearer));
  return r;
}

const Record<ServiceAccount>& decode_shape(decode::Tag<ServiceAccount>) {
  static const Record<ServiceAccount> r(Fields<ServiceAccount>("ServiceAccount")
                                            .required("post", &ServiceAccount::post)
                                            .required("docs", &ServiceAccount::docs)
                                            .required("audience", &ServiceAccount::audience)
                                            .required("scopes", &ServiceAccount::scopes)
                                            .required("project", &ServiceAccount::project)
                                            .required("expires_in", &ServiceAccount::expires_in)
                                            .required("refused", &ServiceAccount::refused)
                                            .defaulted("expired", &ServiceAccount::expired)
                                            .defaulted("bad_scope", &ServiceAccount::bad_scope));
  return r;
}

const Record<Auth>& decode_shape(decode::Tag<Auth>) {
  static const Record<Auth> r(Fields<Auth>("Auth")
                                  .defaulted("query", &Auth::query)
                                  .defaulted("header", &Auth::header)
                                  .defaulted("schemes", &Auth::schemes)
                                  .defaulted("basic", &Auth::basic)
                                  .defaulted("refused", &Auth::refused)
                                  .defaulted("client_credentials", &Auth::client_credentials)
                                  .defaulted("refresh_token", &Auth::refresh_token)
                                  .defaulted("oidc_signin", &Auth::oidc_signin)
                                  .defaulted("service_account", &Auth::service_account));
  return r;
}

const Record<HeaderRule>& decode_shape(decode::Tag<HeaderRule>) {
  static const Record<HeaderRule> r(Fields<HeaderRule>("HeaderRule")
                                        .required("equals", &HeaderRule::equals)
                                        .required("refused", &HeaderRule::refused));
  return r;
}

const Record<Errors>& decode_shape(decode::Tag<Errors>) {
  static const Record<Errors> r(
      Fields<Errors>("Errors").required("body", &Errors::body).required("unknown_params", &Errors::unknown_params));
  return r;
}

const Record<SignIn>& decode_shape(decode::Tag<SignIn>) {
  static const Record<SignIn> r(Fields<SignIn>("SignIn")
                                    .required("service", &SignIn::service)
                                    .required("token_prefix", &SignIn::token_prefix)
                                    .required("expires_in", &SignIn::expires_in)
                                    .defaulted("refresh", &SignIn::refresh)
                                    .defaulted("refused", &SignIn::refused)
                                    .defaulted("signing", &SignIn::signing));
  return r;
}

const Record<ParamFilter>& decode_shape(decode::Tag<ParamFilter>) {
  static const Record<ParamFilter> r(Fields<ParamFilter>("ParamFilter")
                                         .required("field", &ParamFilter::field)
                                         .defaulted("json", &ParamFilter::json)
                                         .defaulted("all", &ParamFilter::all)
                                         .defaulted("absent_omits", &ParamFilter::absent_omits)
                                         .defaulted("restli", &ParamFilter::restli));
  return r;
}

const Record<TimeFilter>& decode_shape(decode::Tag<TimeFilter>) {
  static const Record<TimeFilter> r(Fields<TimeFilter>("TimeFilter")
                                        .required("field", &TimeFilter::field)
                                        .required("format", &TimeFilter::format)
                                        .required("ops", &TimeFilter::ops)
                                        .defaulted("max_days", &TimeFilter::max_days)
                                        .defaulted("max_extra_hours", &TimeFilter::max_extra_hours)
                                        .defaulted("min_age_seconds", &TimeFilter::min_age_seconds));
  return r;
}

const Record<Reach>& decode_shape(decode::Tag<Reach>) {
  static const Record<Reach> r(
      Fields<Reach>("Reach").required("records", &Reach::records).required("refused", &Reach::refused));
  return r;
}

const Record<Paging>& decode_shape(decode::Tag<Paging>) {
  static const Record<Paging> r(Fields<Paging>("Paging")
                                    .required("style", &Paging::style)
                                    .required("param", &Paging::param)
                                    .defaulted("id", &Paging::id)
                                    .defaulted("size_param", &Paging::size_param)
                                    .required("size_default", &Paging::size_default)
                                    .required("size_max", &Paging::size_max)
                                    .defaulted("as_asked", &Paging::as_asked)
                                    .defaulted("size_refused", &Paging::size_refused)
                                    .defaulted("first", &Paging::first)
                                    .defaulted("session", &Paging::session)
                                    .defaulted("reach", &Paging::reach)
                                    .defaulted("most", &Paging::most));
  return r;
}

const Record<Order>& decode_shape(decode::Tag<Order>) {
  static const Record<Order> r(Fields<Order>("Order")
                                   .defaulted("by", &Order::by)
                                   .defaulted("newest_first", &Order::newest_first)
                                   .defaulted("param", &Order::param)
                                   .defaulted("unknown", &Order::unknown)
                                   .defaulted("words", &Order::words)
                                   .defaulted("unasked", &Order::unasked)
                                   .defaulted("then", &Order::then));
  return r;
}

const Record<Embed>& decode_shape(decode::Tag<Embed>) {
  static const Record<Embed> r(Fields<Embed>("Embed")
                                   .required("fixture", &Embed::fixture)
                                   .required("key", &Embed::key)
                                   .required("size", &Embed::size)
                                   .required("envelope", &Embed::envelope));
  return r;
}

const Record<Parent>& decode_shape(decode::Tag<Parent>) {
  static const Record<Parent> r(Fields<Parent>("Parent")
                                    .required("param", &Parent::param)
                                    .required("fixture", &Parent::fixture)
                                    .required("key", &Parent::key)
                                    .required("missing", &Parent::missing));
  return r;
}

const Record<Root>& decode_shape(decode::Tag<Root>) {
  static const Record<Root> r(Fields<Root>("Root")
                                  .defaulted("kind", &Root::kind)
                                  .defaulted("fixture", &Root::fixture)
                                  .defaulted("search", &Root::search)
                                  .defaulted("args", &Root::args)
                                  .defaulted("sort", &Root::sort)
                                  .defaulted("by", &Root::by)
                                  .defaulted("nested", &Root::nested));
  return r;
}

const Record<BulkSpec>& decode_shape(decode::Tag<BulkSpec>) {
  static const Record<BulkSpec> r(Fields<BulkSpec>("BulkSpec")
                                      .required("download", &BulkSpec::download)
                                      .defaulted("running_polls", &BulkSpec::running_polls)
                                      .required("typenames", &BulkSpec::typenames));
  return r;
}

const Record<GraphqlSpec>& decode_shape(decode::Tag<GraphqlSpec>) {
  static const Record<GraphqlSpec> r(Fields<GraphqlSpec>("GraphqlSpec")
                                         .required("roots", &GraphqlSpec::roots)
                                         .required("size_max", &GraphqlSpec::size_max)
                                         .defaulted("extensions", &GraphqlSpec::extensions)
                                         .defaulted("bulk", &GraphqlSpec::bulk));
  return r;
}

const Record<DateParts>& decode_shape(decode::Tag<DateParts>) {
  static const Record<DateParts> r(Fields<DateParts>("DateParts")
                                       .required("year", &DateParts::year)
                                       .required("month", &DateParts::month)
                                       .required("day", &DateParts::day));
  return r;
}

const Record<ReportJobSpec>& decode_shape(decode::Tag<ReportJobSpec>) {
  static const Record<ReportJobSpec> r(Fields<ReportJobSpec>("ReportJobSpec")
                                           .required("kind", &ReportJobSpec::kind)
                                           .required("fixtures", &ReportJobSpec::fixtures)
                                           .required("columns", &ReportJobSpec::columns)
                                           .defaulted("start", &ReportJobSpec::start)
                                           .defaulted("end", &ReportJobSpec::end)
                                           .defaulted("start_text", &ReportJobSpec::start_text)
                                           .defaulted("end_text", &ReportJobSpec::end_text)
                                           .defaulted("not_after_today", &ReportJobSpec::not_after_today)
                                           .defaulted("today_zone", &ReportJobSpec::today_zone)
                                           .defaulted("retention_days", &ReportJobSpec::retention_days)
                                           .required("day", &ReportJobSpec::day)
                                           .required("answer", &ReportJobSpec::answer)
                                           .required("download", &ReportJobSpec::download)
                                           .defaulted("header", &ReportJobSpec::header)
                                           .defaulted("footer", &ReportJobSpec::footer)
                                           .defaulted("scope", &ReportJobSpec::scope)
                                           .defaulted("format", &ReportJobSpec::format)
                                           .defaulted("allowed_columns", &ReportJobSpec::allowed_columns));
  return r;
}

const Record<ReportScope>& decode_shape(decode::Tag<ReportScope>) {
  static const Record<ReportScope> r(Fields<ReportScope>("ReportScope")
                                         .defaulted("ids", &ReportScope::ids)
                                         .required("field", &ReportScope::field)
                                         .defaulted("header", &ReportScope::header));
  return r;
}

const Record<ReportPoll>& decode_shape(decode::Tag<ReportPoll>) {
  static const Record<ReportPoll> r(Fields<ReportPoll>("ReportPoll")
                                        .required("id", &ReportPoll::id)
                                        .required("answer", &ReportPoll::answer)
                                        .defaulted("not_ready", &ReportPoll::not_ready)
                                        .defaulted("waiting", &ReportPoll::waiting));
  return r;
}

const Record<ExportSpec>& decode_shape(decode::Tag<ExportSpec>) {
  static const Record<ExportSpec> r(Fields<ExportSpec>("ExportSpec")
                                        .required("fixture", &ExportSpec::fixture)
                                        .required("columns", &ExportSpec::columns)
                                        .required("download", &ExportSpec::download)
                                        .required("answer", &ExportSpec::answer)
                                        .defaulted("not_ready", &ExportSpec::not_ready));
  return r;
}

const Record<ReportSpec>& decode_shape(decode::Tag<ReportSpec>) {
  static const Record<ReportSpec> r(Fields<ReportSpec>("ReportSpec")
                                        .required("dimensions", &ReportSpec::dimensions)
                                        .required("allowed", &ReportSpec::allowed)
                                        .defaulted("metrics", &ReportSpec::metrics)
                                        .defaulted("allowed_metrics", &ReportSpec::allowed_metrics)
                                        .defaulted("value_objects", &ReportSpec::value_objects)
                                        .defaulted("keys", &ReportSpec::keys)
                                        .defaulted("sum", &ReportSpec::sum)
                                        .defaulted("ratio", &ReportSpec::ratio)
                                        .defaulted("mean", &ReportSpec::mean));
  return r;
}

const Record<GaqlOldest>& decode_shape(decode::Tag<GaqlOldest>) {
  static const Record<GaqlOldest> r(Fields<GaqlOldest>("GaqlOldest")
                                        .required("field", &GaqlOldest::field)
                                        .required("days", &GaqlOldest::days)
                                        .required("refused", &GaqlOldest::refused));
  return r;
}

const Record<GaqlSpec>& decode_shape(decode::Tag<GaqlSpec>) {
  static const Record<GaqlSpec> r(Fields<GaqlSpec>("GaqlSpec")
                                      .required("resources", &GaqlSpec::resources)
                                      .defaulted("attributes", &GaqlSpec::attributes)
                                      .defaulted("limits", &GaqlSpec::limits)
                                      .defaulted("oldest", &GaqlSpec::oldest));
  return r;
}

const Record<SeriesSpec>& decode_shape(decode::Tag<SeriesSpec>) {
  static const Record<SeriesSpec> r(Fields<SeriesSpec>("SeriesSpec")
                                        .required("ids", &SeriesSpec::ids)
                                        .required("max_ids", &SeriesSpec::max_ids)
                                        .required("key", &SeriesSpec::key)
                                        .defaulted("max_days", &SeriesSpec::max_days)
                                        .defaulted("groups", &SeriesSpec::groups)
                                        .required("metrics", &SeriesSpec::metrics)
                                        .required("item", &SeriesSpec::item));
  return r;
}

const Record<Refreshed>& decode_shape(decode::Tag<Refreshed>) {
  static const Record<Refreshed> r(Fields<Refreshed>("Refreshed")
                                       .required("param", &Refreshed::param)
                                       .required("lag_minutes", &Refreshed::lag_minutes)
                                       .required("refused", &Refreshed::refused));
  return r;
}

const Record<Retention>& decode_shape(decode::Tag<Retention>) {
  static const Record<Retention> r(
      Fields<Retention>("Retention").required("days", &Retention::days).required("refused", &Retention::refused));
  return r;
}

const Record<BigQueryTable>& decode_shape(decode::Tag<BigQueryTable>) {
  static const Record<BigQueryTable> r(Fields<BigQueryTable>("BigQueryTable")
                                           .required("fixture", &BigQueryTable::fixture)
                                           .required("schema", &BigQueryTable::schema)
                                           .defaulted("shard", &BigQueryTable::shard)
                                           .defaulted("type", &BigQueryTable::type)
                                           .defaulted("partitioning", &BigQueryTable::partitioning));
  return r;
}

const Record<BigQueryDataset>& decode_shape(decode::Tag<BigQueryDataset>) {
  static const Record<BigQueryDataset> r(Fields<BigQueryDataset>("BigQueryDataset")
                                             .defaulted("location", &BigQueryDataset::location)
                                             .required("tables", &BigQueryDataset::tables));
  return r;
}

const Record<BigQuerySpec>& decode_shape(decode::Tag<BigQuerySpec>) {
  static const Record<BigQuerySpec> r(Fields<BigQuerySpec>("BigQuerySpec")
                                          .required("project", &BigQuerySpec::project)
                                          .required("location", &BigQuerySpec::location)
                                          .required("page_rows", &BigQuerySpec::page_rows)
                                          .defaulted("running_polls", &BigQuerySpec::running_polls)
                                          .defaulted("parameters_only", &BigQuerySpec::parameters_only)
                                          .required("schemas", &BigQuerySpec::schemas)
                                          .required("datasets", &BigQuerySpec::datasets));
  return r;
}

const Record<Endpoint>& decode_shape(decode::Tag<Endpoint>) {
  static const Record<Endpoint> r(Fields<Endpoint>("Endpoint")
                                      .defaulted("get", &Endpoint::get)
                                      .defaulted("post", &Endpoint::post)
                                      .defaulted("style", &Endpoint::style)
                                      .defaulted("docs", &Endpoint::docs)
                                      .defaulted("kind", &Endpoint::kind)
                                      .defaulted("fixture", &Endpoint::fixture)
                                      .defaulted("params", &Endpoint::params)
                                      .defaulted("required", &Endpoint::required)
                                      .defaulted("filters", &Endpoint::filters)
                                      .defaulted("filter", &Endpoint::filter)
                                      .defaulted("paging", &Endpoint::paging)
                                      .defaulted("order", &Endpoint::order)
                                      .defaulted("envelope", &Endpoint::envelope)
                                      .defaulted("answer_headers", &Endpoint::answer_headers)
                                      .defaulted("refreshed", &Endpoint::refreshed)
                                      .defaulted("retention", &Endpoint::retention)
                                      .defaulted("where", &Endpoint::where)
                                      .defaulted("missing", &Endpoint::missing)
                                      .defaulted("parent", &Endpoint::parent)
                                      .defaulted("expandable", &Endpoint::expandable)
                                      .defaulted("embeds", &Endpoint::embeds)
                                      .defaulted("graphql", &Endpoint::graphql)
                                      .defaulted("report_job", &Endpoint::report_job)
                                      .defaulted("report_poll", &Endpoint::report_poll)
                                      .defaulted("export", &Endpoint::export_)
                                      .defaulted("body_params", &Endpoint::body_params)
                                      .defaulted("report", &Endpoint::report)
                                      .defaulted("series", &Endpoint::series)
                                      .defaulted("gaql", &Endpoint::gaql)
                                      .defaulted("bigquery", &Endpoint::bigquery)
                                      .defaulted("hands_out", &Endpoint::hands_out)
                                      .defaulted("handed_only", &Endpoint::handed_only)
                                      .defaulted("lines", &Endpoint::lines)
                                      .defaulted("hidden", &Endpoint::hidden)
                                      .defaulted("withheld", &Endpoint::withheld)
                                      .defaulted("logic_trees", &Endpoint::logic_trees));
  return r;
}

const Record<Sheet>& decode_shape(decode::Tag<Sheet>) {
  static const Record<Sheet> r(Fields<Sheet>("Sheet")
                                   .required("provider", &Sheet::provider)
                                   .required("docs", &Sheet::docs)
                                   .required("hosts", &Sheet::hosts)
                                   .defaulted("port", &Sheet::port)
                                   .defaulted("violation_status", &Sheet::violation_status)
                                   .defaulted("sign_in", &Sheet::sign_in)
                                   .defaulted("auth", &Sheet::auth)
                                   .defaulted("headers", &Sheet::headers)
                                   .required("errors", &Sheet::errors)
                                   .defaulted("bigquery", &Sheet::bigquery)
                                   .defaulted("styles", &Sheet::styles)
                                   .required("endpoints", &Sheet::endpoints));
  return r;
}

bool glob(std::string_view pattern, std::string_view name) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view before = pattern.substr(0, star);
  std::string_view after = pattern.substr(star + 1);
  return name.size() >= before.size() + after.size() && name.starts_with(before) && name.ends_with(after);
}

bool Endpoint::takes(std::string_view name) const {
  for (const auto& p : params)
    if (glob(p, name)) return true;
  for (const auto& [p, f] : filters)
    if (glob(p, name)) return true;
  for (const auto& r : required)
    if (r == name) return true;
  if (filter) {
    // "dateRange.start" is a member of the parameter dateRange.
    for (const auto& [p, b] : filter->ops)
      if (p == name || (p.size() > name.size() && p.starts_with(name) && p[name.size()] == '.')) return true;
  }
  if (paging && (paging->param == name || (paging->size_param && *paging->size_param == name) ||
                 (paging->session && *paging->session == name))) {
    return true;
  }
  if (report && (report->dimensions == name || (report->metrics && *report->metrics == name))) return true;
  if (refreshed && refreshed->param == name) return true;
  if (gaql && name == "query") return true;
  if (logic_trees && (name == "or" || name == "and")) return true;
  // BigQuery's own parameters of the methods the kit plays.
  if (bigquery) {
    static const char* const kParams[] = {
        "maxResults", "pageToken", "startIndex",     "location", "timeoutMs", "formatOptions.useInt64Timestamp",
        "all",        "filter",    "selectedFields", "view"};
    for (const char* p : kParams)
      if (name == p) return true;
  }
  for (const auto& [field, value] : where) {
    if (value.starts_with("header:")) continue;
    // Every brace at either end goes, so "{{account}}" and "account}" name account too.
    std::string_view v = value;
    while (!v.empty() && (v.front() == '{' || v.front() == '}')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '{' || v.back() == '}')) v.remove_suffix(1);
    if (v == name) return true;
  }
  return false;
}

namespace {

template <class V>
void add_entries(Ordered<V>& target, const Ordered<V>& more) {
  for (const auto& [key, value] : more) {
    auto it = std::find_if(target.begin(), target.end(), [&](const auto& e) { return e.first == key; });
    if (it != target.end())
      it->second = value;
    else
      target.emplace_back(key, value);
  }
}

template <class V>
void replace_given(std::optional<V>& target, const std::optional<V>& value) {
  if (value) target = value;
}

void append(std::vector<std::string>& target, const std::vector<std::string>& more) {
  target.insert(target.end(), more.begin(), more.end());
}

}  // namespace

void lay_over(Endpoint& t, const Endpoint& s) {
  replace_given(t.get, s.get);
  replace_given(t.post, s.post);
  append(t.style, s.style);
  replace_given(t.docs, s.docs);
  replace_given(t.kind, s.kind);
  replace_given(t.fixture, s.fixture);
  append(t.params, s.params);
  append(t.required, s.required);
  add_entries(t.filters, s.filters);
  replace_given(t.filter, s.filter);
  replace_given(t.paging, s.paging);
  replace_given(t.order, s.order);
  replace_given(t.envelope, s.envelope);
  add_entries(t.answer_headers, s.answer_headers);
  replace_given(t.refreshed, s.refreshed);
  replace_given(t.retention, s.retention);
  add_entries(t.where, s.where);
  replace_given(t.missing, s.missing);
  replace_given(t.parent, s.parent);
  append(t.expandable, s.expandable);
  add_entries(t.embeds, s.embeds);
  replace_given(t.graphql, s.graphql);
  replace_given(t.report_job, s.report_job);
  replace_given(t.report_poll, s.report_poll);
  replace_given(t.export_, s.export_);
  t.body_params = t.body_params || s.body_params;
  replace_given(t.report, s.report);
  replace_given(t.series, s.series);
  replace_given(t.gaql, s.gaql);
  replace_given(t.bigquery, s.bigquery);
  replace_given(t.hands_out, s.hands_out);
  t.handed_only = t.handed_only || s.handed_only;
  t.hidden.insert(t.hidden.end(), s.hidden.begin(), s.hidden.end());
  replace_given(t.withheld, s.withheld);
  t.logic_trees = t.logic_trees || s.logic_trees;
  t.lines = t.lines || s.lines;
}

std::expected<Sheet, std::string> Sheet::read(std::string_view text) { return read_document<Sheet>(text); }

std::expected<Sheet, errs::Error> Sheet::load(const std::filesystem::path& path) {
  auto text = file_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto sheet = read(*text);
  if (!sheet) return std::unexpected(errs::Error(fmt::format("{}: {}", path.string(), sheet.error())));
  std::vector<std::string> problems;
  for (auto& [name, own] : sheet->endpoints) {
    Endpoint done;
    for (const std::string& style : own.style) {
      auto it =
          std::find_if(sheet->styles.begin(), sheet->styles.end(), [&](const auto& e) { return e.first == style; });
      if (it == sheet->styles.end()) {
        problems.push_back(fmt::format("endpoints.{}.style: no style {}", name, style));
        continue;
      }
      lay_over(done, it->second);
    }
    lay_over(done, own);
    // The completed endpoint names the styles it was built from, in order.
    done.style = own.style;
    if (!done.docs) problems.push_back(fmt::format("endpoints.{}: name the provider's docs page (docs:)", name));
    if (done.get.has_value() == done.post.has_value())
      problems.push_back(fmt::format("endpoints.{}: give get or post", name));
    if (done.order && done.order->by.empty() == !done.order->param)
      problems.push_back(fmt::format("endpoints.{}.order: give by or param", name));
    if (done.kind.value_or(Kind::List) == Kind::List && !done.envelope && !done.graphql)
      problems.push_back(fmt::format("endpoints.{}: a list needs an envelope", name));
    // Only a list's envelope is written as lines; the other kinds keep their
    // own shapes, and a flag they would ignore is a mistake in the sheet.
    if (const auto& j = done.report_job) {
      if (j->start.year.empty() == !j->start_text || j->end.year.empty() == !j->end_text)
        problems.push_back(
            fmt::format("endpoints.{}.report_job: give start and end, or start_text and end_text", name));
    }
    if (done.gaql && (done.kind == Kind::Object || done.graphql || done.report || done.series))
      problems.push_back(fmt::format("endpoints.{}: a query-language search answers a list of rows", name));
    if (done.bigquery) {
      static const char* const kMethods[] = {"jobs.query",  "jobs.getQueryResults", "jobs.insert",
                                             "jobs.get",    "datasets.list",        "datasets.get",
                                             "tables.list", "tables.get",           "tabledata.list"};
      if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return *done.bigquery == m; }))
        problems.push_back(fmt::format("endpoints.{}.bigquery: no BigQuery method {}", name, *done.bigquery));
      if (!sheet->bigquery) problems.push_back(fmt::format("endpoints.{}.bigquery: the sheet has no bigquery", name));
    }
    if (done.lines &&
        (done.kind == Kind::Object || done.graphql || done.export_ || done.report_job || done.report_poll))
      problems.push_back(fmt::format("endpoints.{}: only a list answers in lines", name));
    own = std::move(done);
  }
  if (const auto& bq = sheet->bigquery) {
    for (const auto& [dataset, spec] : bq->datasets) {
      for (const auto& [table, t] : spec.tables) {
        if (std::none_of(bq->schemas.begin(), bq->schemas.end(), [&](const auto& e) { return e.first == t.schema; }))
          problems.push_back(fmt::format("bigquery.datasets.{}.tables.{}: no schema {}", dataset, table, t.schema));
        if (t.shard.has_value() != (std::count(table.begin(), table.end(), '*') == 1))
          problems.push_back(
              fmt::format("bigquery.datasets.{}.tables.{}: a sharded table has one \"*\" in its name", dataset, table));
      }
    }
  }
  if (!problems.empty())
    return std::unexpected(errs::Error(fmt::format("{}:\n{}", path.string(), fmt::join(problems, "\n"))));
  return std::move(*sheet);
}

}  // namespace tarvo_testkit::sheet
