// testkit/sheet/sheet.hpp: the provider sheet (`provider.yaml`) and its blocks.
//
//   auto sheet = Sheet::load(folder / "provider.yaml");   // expected<Sheet, errs::Error>
//   if (!sheet) show(sheet.error().chain());              // "…/provider.yaml: endpoints.x: …"
//   for (const auto& [name, ep] : sheet->endpoints) use(name, ep.get, ep.envelope);
//
// The sheet describes the fake provider a connector is tested against: its
// name and hosts, how a call carries its key, its sign-in, the headers every
// call must carry, its error body and its endpoints. Every block is read
// under the kit's reading rules (testkit/reading.hpp): keys in the order
// below are the only ones a block takes, except `Refusal`, whose other keys
// are its body. JSON values are shared and never change after loading.
//
// Loading then lays each endpoint's styles under its own keys and checks the
// completed endpoints; a sheet is either whole or not there.
//
// Beyond the keys every kit sheet has, four imitate providers that answer
// in other shapes: an endpoint's `lines: true` sends a list as JSON lines
// (one value of the evaluated envelope a line, as exports of events do), a
// paging block's `first` numbers pages from another start than 1 (`page`
// style), its `session` names the parameter of a paging session that
// the first page hands out and every later page must bring back, and its
// `reach` the most records one query pages through. A list's
// envelope sees, besides the page and its counts, `size` (the page size
// served) and `session` (the paging session, empty without one).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"
#include "testkit/sheet/enums.hpp"

namespace decode {
template <class T>
struct Tag;
}

namespace tarvo_testkit {
template <class T>
class Record;
}

namespace tarvo_testkit::sheet {

template <class V>
using Ordered = std::vector<std::pair<std::string, V>>;
// A JSON value read from the sheet, keys in file order; never null once read.
using Json = std::shared_ptr<const nlohmann::ordered_json>;

// A canned refused answer: its status, and every other key as its body.
struct Refusal {
  std::uint16_t status = 0;
  Json fields;  // an object, in file order
};

struct TokenAnswer {
  std::uint16_t status = 0;
  Json body;
};

struct ClientCredentials {
  std::string post;
  std::string docs;
  std::int64_t expires_in = 0;
  Ordered<Json> answer;
  TokenAnswer refused;
  bool basic = false;
};

// A sign-in without a browser at an OpenID Connect server (Oracle's BI
// API): the authorize page sets a session cookie, the sign-in form takes the
// account's user and password with that cookie and answers `signed_in`
// (its context's `redirect` is the redirect address with the code), and
// the token endpoint takes the authorization_code grant (PKCE, S256) and
// the refresh_token grant. With `id_token_bearer` the id_token, not the
// access token, opens the provider's endpoints.
struct OidcSignin {
  std::string authorize;
  std::string signin;
  std::string token;
  std::string docs;
  std::string cookie;
  std::string user;      // the form field of the account's user
  std::string password;  // the form field of its password
  std::int64_t expires_in = 0;
  Json signed_in;
  TokenAnswer refused;        // a sign-in without the session or the account
  TokenAnswer grant_refused;  // a grant the token endpoint refuses
  bool id_token_bearer = false;
};

// Google's OAuth 2.0 for server-to-server applications: a JWT signed RS256
// with the key of a service account the kit issued, posted at `post` as the
// jwt-bearer grant. The claims must name `audience` and only `scopes`; the
// account's keys are in the project `project`. `refused` answers an
// assertion that does not read, is not signed by an issued account's key or
// names another audience; `expired` one whose iat and exp are no short-lived
// window around now, `bad_scope` one asking a scope not granted (each
// `refused` when not given).
struct ServiceAccount {
  std::string post;
  std::string docs;
  std::string audience;
  std::vector<std::string> scopes;
  std::string project;
  std::int64_t expires_in = 0;
  TokenAnswer refused;
  std::optional<TokenAnswer> expired;
  std::optional<TokenAnswer> bad_scope;
};

struct Auth {
  std::optional<std::string> query;
  std::optional<std::string> header;
  std::vector<std::string> schemes;
  bool basic = false;
  std::optional<Refusal> refused;
  std::optional<ClientCredentials> client_credentials;
  // The provider's own refresh-token grant (Snap, Amazon): the same keys, a
  // refresh token the kit issued in place of the client-credentials grant.
  std::optional<ClientCredentials> refresh_token;
  std::optional<OidcSignin> oidc_signin;
  std::optional<ServiceAccount> service_account;
};

struct HeaderRule {
  std::string equals;  // a record template
  Refusal refused;
};

struct Errors {
  Json body;
  Unknown unknown_params = Unknown::Refuse;
};

struct SignIn {
  std::string service;
  std::string token_prefix;
  std::int64_t expires_in = 0;
  Refresh refresh = Refresh::Rotate;
  std::optional<Json> refused;
  // OAuth 1.0a (X): tokens come with a token secret, the service signs each
  // request at api/local/{service}/sign, and provider calls carry the
  // signature it handed out for exactly that request.
  bool signing = false;
};

struct ParamFilter {
  std::string field;
  std::optional<std::string> json;
  std::optional<std::string> all;
  std::vector<std::string> absent_omits;
  // The value is Rest.li ("List(urn:…,urn:…)", LinkedIn's): its items, or
  // those of the record member named here, are the values.
  std::optional<std::string> restli;
};

// How far the provider has refreshed the data it answers: to the start of
// the hour `lag_minutes` before the kit's now, less one second (PayPal's
// `last_refreshed_datetime`). A list asked with `param` later than that is
// refused with `refused`; the envelope reads the time as `refreshed`.
struct Refreshed {
  std::string param;
  std::uint32_t lag_minutes = 0;
  Refusal refused;
};

// How far back the provider keeps what a list answers (Meta's insights: 37
// months): a range whose start, by the endpoint's time filter, lies on a
// day more than `days` before today (UTC, today counted) is refused with
// `refused`.
struct Retention {
  std::uint32_t days = 0;
  Refusal refused;
};

struct TimeFilter {
  std::string field;
  TimeFormat format = TimeFormat::Unix;
  Ordered<Bound> ops;
  // The longest range, in days, that one call may ask (PayPal's 31).
  std::optional<std::uint32_t> max_days;
  // The hours a range of times may run past `max_days`, and past the whole
  // days a series counts in it: X's stats take 7 days and an hour, as a week
  // of the account's midnights that holds the day its clocks go back is.
  std::optional<std::uint32_t> max_extra_hours;
  // How long before the request every bound must lie, in seconds (Amazon's
  // transactions: more than two minutes).
  std::optional<std::uint32_t> min_age_seconds;
};

// The most records one query may page through (HubSpot's CRM search stops
// at 10,000): a page that would begin at or past them is refused with
// `refused`, and the call is a violation.
struct Reach {
  std::uint64_t records = 0;
  Refusal refused;
};

struct Paging {
  PagingStyle style = PagingStyle::AfterId;
  std::string param;
  std::optional<std::string> id;  // none: the record field "id"; a dotted path reaches a nested one
  std::optional<std::string> size_param;
  std::uint64_t size_default = 0;
  std::uint64_t size_max = 0;
  bool as_asked = false;
  std::optional<Refusal> size_refused;
  // The number of the first page: a `page` cursor counts from it, and so
  // does the envelope's `page`.
  std::uint64_t first = 1;
  // The parameter of a paging session: a first page without one hands out
  // a new session (the envelope's `session`), a later page needs one the
  // kit handed out.
  std::optional<std::string> session;
  std::optional<Reach> reach;
  // The most records one query may match at all (PayPal's transaction
  // search): a query that matches more is refused with `refused` at any
  // page, as the provider refuses it, and the connector must narrow it.
  std::optional<Reach> most;
};

// How a list is ordered: by one record member (`by`), or, with `param`, as
// the query parameter of that name asks in PostgREST's form ("code.asc",
// "order_id.asc,line_no.desc"), or with `words` in Xero's ("UpdatedDateUTC
// DESC", "Name ASC, Date"). A column that no record of the list holds
// is refused as `unknown` says (with `value` the column and the path's
// placeholders in its context); an order left out, or one that leaves two
// records tied, is a violation: offset pages over it can skip or repeat
// records. `unasked` is the order of a call that asks none, where the
// provider documents one; `then` a member every order ends with, ascending,
// as a provider that breaks ties by the id does.
struct Order {
  std::string by;
  bool newest_first = false;
  std::optional<std::string> param;
  std::optional<Refusal> unknown;
  bool words = false;
  std::optional<std::string> unasked;
  std::optional<std::string> then;
};

struct Embed {
  std::string fixture;
  std::string key;
  std::uint64_t size = 0;
  Json envelope;
};

struct Parent {
  std::string param;
  std::string fixture;
  std::string key;
  Refusal missing;
};

struct Root {
  RootKind kind = RootKind::Connection;
  std::optional<std::string> fixture;  // none: the fixture named like the root
  Ordered<std::string> search;
  std::vector<std::string> args;
  // Sort key (the `sortKey` argument's value) to the record member holding
  // the time it sorts by; a connection without one is served in fixture
  // order, which the fixtures keep as the provider's default (by id).
  Ordered<std::string> sort;
  // An object root: the argument that names the record by its "id" (none:
  // the fixture's first record).
  std::optional<std::string> by;
  // Members of each record that are connections of their own ({edges:
  // [{node}]} in the fixture, every node there): a query that selects one
  // gets the page its first and after ask for, with pageInfo.
  std::vector<std::string> nested;
};

struct BulkSpec {
  std::string download;
  std::uint32_t running_polls = 1;
  Ordered<Ordered<std::string>> typenames;
};

struct GraphqlSpec {
  Ordered<Root> roots;
  std::uint64_t size_max = 0;
  std::optional<Json> extensions;
  std::optional<BulkSpec> bulk;
};

struct DateParts {
  std::string year;
  std::string month;
  std::string day;
};

// The accounts a report covers: the list at `ids` in the submit body (or
// the header named), and the record member that names each record's
// account.
struct ReportScope {
  std::string ids;
  std::string field;
  // The request header that names the one account instead (Amazon's
  // Amazon-Advertising-API-Scope); `ids` is then not read.
  std::optional<std::string> header;
};

struct ReportJobSpec {
  std::string kind;
  Ordered<std::string> fixtures;
  std::string columns;
  // The range's days as three numbers each, or as "YYYY-MM-DD" texts at
  // `start_text` and `end_text` (Amazon's startDate and endDate).
  DateParts start;
  DateParts end;
  std::optional<std::string> start_text;
  std::optional<std::string> end_text;
  // A range may not end after today (Microsoft's ReportTime: "The end date
  // cannot be later than today's date"), today in `today_zone` (an IANA
  // name), else in UTC.
  bool not_after_today = false;
  std::optional<std::string> today_zone;
  // A range may not start before the days the provider keeps: the last
  // `retention_days`, today (as above) included (Amazon's 95 days of
  // Sponsored Products reports).
  std::optional<std::uint32_t> retention_days;
  std::string day;
  Json answer;
  std::string download;
  std::vector<std::string> header;
  std::optional<std::string> footer;
  // none: every record of the kind, whatever account it belongs to
  std::optional<ReportScope> scope;
  // The file: "csv_zip" (none), or "gzip_json", a gzip of one JSON array
  // of the rows cut to the columns asked (Amazon's GZIP_JSON).
  std::optional<std::string> format;
  // Report kind -> the only columns a submit of that kind may ask, as the
  // provider's column reference of the report lists them; a kind left out
  // takes any.
  Ordered<std::vector<std::string>> allowed_columns;
};

struct ReportPoll {
  std::string id;
  Json answer;
  // Polls of each job answered with `waiting` before `answer`: a provider
  // whose report is queued for a while first says it is not ready.
  std::uint32_t not_ready = 0;
  std::optional<Json> waiting;
};

struct ExportSpec {
  std::string fixture;
  std::vector<std::string> columns;
  std::string download;
  Json answer;
  std::uint32_t not_ready = 0;
};

// A derived metric: the sum of one field over the sum of another.
struct Ratio {
  std::string numerator;
  std::string denominator;
  friend bool operator==(const Ratio&, const Ratio&) = default;
};

struct ReportSpec {
  std::string dimensions;
  std::vector<std::string> allowed;
  std::optional<std::string> metrics;
  std::vector<std::string> allowed_metrics;
  bool value_objects = false;
  std::optional<std::string> keys;
  std::vector<std::string> sum;
  Ordered<Ratio> ratio;
  Ordered<std::string> mean;
};

struct SeriesSpec {
  std::string ids;
  std::uint64_t max_ids = 0;
  std::string key;
  std::optional<std::int64_t> max_days;
  std::optional<std::string> groups;          // the parameter that picks metric groups
  Ordered<std::vector<std::string>> metrics;  // metric group to its record fields
  Json item;
};

// A Google Ads query-language search: the body's `query` picks the fixture
// by its FROM resource, its WHERE narrows the rows, its ORDER BY and LIMIT
// arrange them and its SELECT cuts each row served.
// How far back a query of a resource may reach (Google keeps change events
// for 30 days): a query whose lower bound on `field` (a wall-clock time or
// a day) lies on a day more than `days` before the day of the request is
// refused with `refused`, as the provider refuses it.
struct GaqlOldest {
  std::string field;
  std::uint32_t days = 0;
  Refusal refused;
};

struct GaqlSpec {
  Ordered<std::string> resources;  // resource -> fixture
  // resource -> the fixture a query of its attributes alone reads (no
  // segments, no metrics): one row per entity rather than per day.
  Ordered<std::string> attributes;
  // resource -> the largest LIMIT a query of it may name; such a query must
  // name one (Google's change events).
  Ordered<std::uint64_t> limits;
  // resource -> how far back its queries may start.
  Ordered<GaqlOldest> oldest;
};

// A table of the fake BigQuery: the records of `fixture` under the schema
// named `schema` (a field list as the REST API writes one); with `shard`,
// one table per value of that record member, the "*" of the table's name
// standing for the value (an export's day tables, "events_20240501").
// `type` is tables.get's ("TABLE", "VIEW"); `partitioning` its
// timePartitioning.
struct BigQueryTable {
  std::string fixture;
  std::string schema;
  std::optional<std::string> shard;
  std::string type = "TABLE";
  std::optional<Json> partitioning;
};

struct BigQueryDataset {
  std::optional<std::string> location;  // none: the warehouse's
  Ordered<BigQueryTable> tables;
};

// The fake BigQuery's project: its datasets and tables, and how its jobs
// answer. `page_rows` is the most rows of one page (BigQuery's own limit is
// a page's size in bytes; a request's maxResults may ask fewer);
// `running_polls` the answers of each query job that say it still runs
// before its results; with `parameters_only`, a query that writes a day
// into its text (a literal "2024-05-01" or "20240501") rather than passing
// it as a query parameter is a violation.
struct BigQuerySpec {
  std::string project;
  std::string location;
  std::uint64_t page_rows = 0;
  std::uint32_t running_polls = 0;
  bool parameters_only = false;
  Ordered<Json> schemas;
  Ordered<BigQueryDataset> datasets;
};

// One endpoint block (also a style). Nothing is required of the block as it
// is read; the sheet's loader checks the completed endpoints.
struct Endpoint {
  std::optional<std::string> get;
  std::optional<std::string> post;
  std::vector<std::string> style;
  std::optional<std::string> docs;
  std::optional<Kind> kind;  // none counts as a list
  std::optional<std::string> fixture;
  std::vector<std::string> params;
  std::vector<std::string> required;
  Ordered<ParamFilter> filters;
  std::optional<TimeFilter> filter;
  std::optional<Paging> paging;
  std::optional<Order> order;
  std::optional<Json> envelope;
  // Headers of a list answer, by name: text templates evaluated in the
  // envelope's context (a provider's `Link` or total count, say); one that
  // renders empty is left out.
  Ordered<std::string> answer_headers;
  std::optional<Refreshed> refreshed;
  std::optional<Retention> retention;
  // Record member -> the value it must have: a path placeholder ("{id}"), a
  // query parameter, or a request header ("header:Name").
  Ordered<std::string> where;
  std::optional<Refusal> missing;
  std::optional<Parent> parent;
  std::vector<std::string> expandable;
  Ordered<Embed> embeds;
  std::optional<GraphqlSpec> graphql;
  std::optional<ReportJobSpec> report_job;
  std::optional<ReportPoll> report_poll;
  std::optional<ExportSpec> export_;  // the key `export`
  bool body_params = false;
  std::optional<ReportSpec> report;
  std::optional<SeriesSpec> series;
  std::optional<GaqlSpec> gaql;
  // The BigQuery REST method the endpoint plays against the sheet's
  // `bigquery` project: "jobs.query", "jobs.getQueryResults",
  // "jobs.insert", "jobs.get", "datasets.list", "datasets.get",
  // "tables.list", "tables.get" or "tabledata.list".
  std::optional<std::string> bigquery;
  std::optional<std::string> hands_out;
  bool handed_only = false;
  // A list answered as JSON lines: each value of the evaluated envelope (the
  // envelope itself when it is no list) on a line of its own.
  bool lines = false;
  // Record members the kit keeps for itself (an id to change a record by,
  // the report a row belongs to), left out of every answer of the list.
  std::vector<std::string> hidden;
  // A record member that marks the records a provider finds, counts and
  // pages like any other but leaves out of the page it answers, as
  // WooCommerce leaves out the objects its key may not read after the
  // query: a record whose member is true takes its place on its page and is
  // then dropped from it, so the page comes back short while the counts
  // and links name more. The member itself is never served.
  std::optional<std::string> withheld;
  // Whether the list reads PostgREST's logic trees, the query parameters
  // `or=(...)` and `and=(...)` of conditions `column.op.value` (eq, neq, gt,
  // gte, lt, lte) and nested `and(...)` and `or(...)`. A page asked by a
  // tree and no offset goes on from the last page of the same list that
  // said there was more, as a keyset page goes on past the last row read.
  bool logic_trees = false;

  // Whether the endpoint takes the query parameter `name`: a `params`
  // pattern or a `filters` key matches it, or `required`, the time filter,
  // the paging (its position, size and session), the report or a `where`
  // value names it, or it is the `query` of a query-language search.
  bool takes(std::string_view name) const;
};

// Whether a name pattern matches a name: without "*" only the same name;
// with one, a name at least as long as the rest that starts with the text
// before the first "*" and ends with the text after it.
bool glob(std::string_view pattern, std::string_view name);

// The placeholders a request path bound, in segment order.
using Bindings = Ordered<std::string>;

// The bindings of a path template for a request path ("/items/{id}" and
// "/items/42": id = 42), or none when the path does not fit. Only the bound
// values are percent-decoded.
std::optional<Bindings> bind(std::string_view path_template, std::string_view path);

struct Sheet;

// The endpoint that answers a request, by name, with its path bindings.
struct EndpointMatch {
  const std::string* name = nullptr;
  const Endpoint* endpoint = nullptr;
  Bindings bindings;
};

struct Sheet {
  std::string provider;
  std::string docs;
  std::vector<std::string> hosts;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> violation_status;  // none: 422
  std::optional<SignIn> sign_in;
  Auth auth;
  Ordered<HeaderRule> headers;
  Errors errors;
  std::optional<BigQuerySpec> bigquery;
  Ordered<Endpoint> styles;
  Ordered<Endpoint> endpoints;

  // The reading alone: the text as one document, or the reader's message.
  static std::expected<Sheet, std::string> read(std::string_view text);
  // The file read ("reading {}" with the system's error as cause; a reader
  // failure "{path}: {message}"), then every endpoint completed from its
  // styles and checked ("{path}:\n" and one problem a line).
  static std::expected<Sheet, errs::Error> load(const std::filesystem::path& path);

  // The first endpoint in file order whose `get` (for GET) or `post` (for
  // POST; methods compared ignoring case) binds the path; any other method
  // finds none. The match points into the sheet.
  std::optional<EndpointMatch> endpoint_for(std::string_view method, std::string_view path) const;
};

// Lays `style` under `target`: optional values it gives replace, lists
// append, map entries add (an entry replacing one of the same key), flags
// are true when either is.
void lay_over(Endpoint& target, const Endpoint& style);

const Record<Refusal>& decode_shape(decode::Tag<Refusal>);
const Record<TokenAnswer>& decode_shape(decode::Tag<TokenAnswer>);
const Record<ClientCredentials>& decode_shape(decode::Tag<ClientCredentials>);
const Record<OidcSignin>& decode_shape(decode::Tag<OidcSignin>);
const Record<ServiceAccount>& decode_shape(decode::Tag<ServiceAccount>);
const Record<Auth>& decode_shape(decode::Tag<Auth>);
const Record<HeaderRule>& decode_shape(decode::Tag<HeaderRule>);
const Record<Errors>& decode_shape(decode::Tag<Errors>);
const Record<SignIn>& decode_shape(decode::Tag<SignIn>);
const Record<ParamFilter>& decode_shape(decode::Tag<ParamFilter>);
const Record<TimeFilter>& decode_shape(decode::Tag<TimeFilter>);
const Record<Reach>& decode_shape(decode::Tag<Reach>);
const Record<Paging>& decode_shape(decode::Tag<Paging>);
const Record<Order>& decode_shape(decode::Tag<Order>);
const Record<Embed>& decode_shape(decode::Tag<Embed>);
const Record<Parent>& decode_shape(decode::Tag<Parent>);
const Record<Root>& decode_shape(decode::Tag<Root>);
const Record<BulkSpec>& decode_shape(decode::Tag<BulkSpec>);
const Record<GraphqlSpec>& decode_shape(decode::Tag<GraphqlSpec>);
const Record<DateParts>& decode_shape(decode::Tag<DateParts>);
const Record<ReportScope>& decode_shape(decode::Tag<ReportScope>);
const Record<ReportJobSpec>& decode_shape(decode::Tag<ReportJobSpec>);
const Record<ReportPoll>& decode_shape(decode::Tag<ReportPoll>);
const Record<ExportSpec>& decode_shape(decode::Tag<ExportSpec>);
const Record<ReportSpec>& decode_shape(decode::Tag<ReportSpec>);
const Record<SeriesSpec>& decode_shape(decode::Tag<SeriesSpec>);
const Record<GaqlOldest>& decode_shape(decode::Tag<GaqlOldest>);
const Record<GaqlSpec>& decode_shape(decode::Tag<GaqlSpec>);
const Record<BigQueryTable>& decode_shape(decode::Tag<BigQueryTable>);
const Record<BigQueryDataset>& decode_shape(decode::Tag<BigQueryDataset>);
const Record<BigQuerySpec>& decode_shape(decode::Tag<BigQuerySpec>);
const Record<Endpoint>& decode_shape(decode::Tag<Endpoint>);
const Record<Sheet>& decode_shape(decode::Tag<Sheet>);

}  // namespace tarvo_testkit::sheet
