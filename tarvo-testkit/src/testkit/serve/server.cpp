#include "testkit/serve/server.hpp"

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#include "decode/json_reader.hpp"
#include "testkit/serve/answer.hpp"
#include "testkit/serve/handlers.hpp"
#include "testkit/serve/request.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;

// A path or method may carry bytes that are not UTF-8, and the answers and
// the call log repeat them; they are written as U+FFFD rather than failing.
rt::http::Response json_response(unsigned status, const OJson& body) {
  return rt::http::Response::json(status >= 100 && status <= 999 ? status : 500,
                                  body.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// JSON lines, each value compact and ended by a newline; an empty list is
// an empty body, as an export of a day without events is.
rt::http::Response lines_response(unsigned status, const OJson& body) {
  std::string text;
  auto line = [&text](const OJson& v) {
    text += v.dump(-1, ' ', false, OJson::error_handler_t::replace);
    text += '\n';
  };
  if (body.is_array()) {
    for (const auto& v : body) line(v);
  } else {
    line(body);
  }
  return file_response(status, std::move(text), "application/x-ndjson");
}

rt::http::Response kit_error(unsigned status, std::string message) {
  return json_response(status, OJson{{"error", std::move(message)}});
}

std::optional<std::string> random_part() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool visible(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool token_name(std::string_view n) {
  if (n.empty()) return false;
  for (char ch : n) {
    auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

rt::http::Response control(Shared& shared, const rt::http::Request& request, std::string_view route) {
  if (request.method == "GET" && route == "/calls") {
    auto calls = shared.with_state([](KitState& s) { return s.calls; });
    return json_response(200, calls::to_json(calls));
  }
  if (request.method == "GET" && route == "/violations") {
    auto violations = shared.with_state([](KitState& s) { return s.violations; });
    return json_response(200, OJson(violations));
  }
  constexpr std::string_view kScenarios = "/scenarios/";
  if (request.method == "POST" && route.starts_with(kScenarios) && route.size() > kScenarios.size() &&
      route.find('/', kScenarios.size()) == std::string_view::npos) {
    // The segment names the scenario as the URL writes it: "busy%20day" is
    // the scenario "busy day".
    std::string name = text::percent_decode(route.substr(kScenarios.size()), text::Plus::Kept);
    if (!text::valid_utf8(name)) return kit_error(400, "the scenario name in the path is not UTF-8 text");
    if (auto on = shared.scenario(name); !on) return kit_error(404, on.error().chain());
    return json_response(200, OJson{{"scenario", name}});
  }
  return kit_error(404, "the kit has no such control route");
}

// The one path segment between "/api/local/oauth/" and `tail`, decoded; a
// segment that is not UTF-8 is the HTTP layer's refusal.
std::optional<std::expected<std::string, rt::http::Response>> oauth_service(std::string_view path,
                                                                            std::string_view tail) {
  constexpr std::string_view kOauth = "/api/local/oauth/";
  if (!path.starts_with(kOauth) || !path.ends_with(tail) || path.size() <= kOauth.size() + tail.size()) {
    return std::nullopt;
  }
  std::string_view raw = path.substr(kOauth.size(), path.size() - kOauth.size() - tail.size());
  if (raw.find('/') != std::string_view::npos) return std::nullopt;
  std::string service = text::percent_decode(raw, text::Plus::Kept);
  if (!text::valid_utf8(service)) {
    return std::unexpected(kit_error(400, "the sign-in service in the path is not UTF-8 text"));
  }
  return service;
}

std::optional<rt::http::Response> sign_in_route(Shared& shared, const rt::http::Request& request, std::string_view path,
                                                bool own_host) {
  auto refused = [] { return kit_error(403, "the kit's sign-in answers only requests addressed to the kit itself"); };
  if (request.method == "GET") {
    auto service = oauth_service(path, "/authorize");
    if (!service) return std::nullopt;
    if (!own_host) return refused();
    if (!*service) return service->error();
    std::string_view target = request.target;
    auto q = target.find('?');
    Pairs query = q == std::string_view::npos ? Pairs() : decode_form(target.substr(q + 1));
    // A name given twice counts with its last value.
    auto last = [&](std::string_view name) -> std::optional<std::string> {
      std::optional<std::string> v;
      for (const auto& [n, value] : query) {
        if (n == name) v = value;
      }
      return v;
    };
    auto state = last("state");
    auto challenge = last("code_challenge");
    auto to = shared.with_state([&](KitState& s) { return s.sign_in.authorize(**service, state, challenge); });
    if (!to) return json_response(to.error().status, *to.error().body);
    rt::http::Response r;
    r.status = 302;
    r.headers.push_back({"location", std::move(*to)});
    return r;
  }
  if (request.method == "POST" && path.starts_with("/api/local/") && !path.starts_with("/api/local/oauth/") &&
      path.ends_with("/sign")) {
    // The sign step of OAuth 1.0a providers: "/api/local/{service}/sign".
    std::string_view raw = path.substr(11, path.size() - 11 - 5);
    if (raw.empty() || raw.find('/') != std::string_view::npos) return std::nullopt;
    if (!own_host) return refused();
    // A body nested past any request's depth is no JSON the kit reads: the
    // parameters it signs are written out once a level.
    auto body = decode::nests_deeper_than(request.body, decode::kOutsideNesting)
                    ? OJson(nullptr)
                    : OJson::parse(request.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    auto got = shared.with_state([&](KitState& s) { return s.sign_in.sign(raw, body); });
    return json_response(got.status, *got.body);
  }
  if (request.method == "POST") {
    auto service = oauth_service(path, "/token");
    if (!service) return std::nullopt;
    if (!own_host) return refused();
    if (!*service) return service->error();
    // The token step reads JSON only; a form body counts as null.
    auto body = OJson::parse(request.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    auto got = shared.with_state([&](KitState& s) { return s.sign_in.token(**service, body); });
    return json_response(got.status, *got.body);
  }
  return std::nullopt;
}

}  // namespace

rt::http::Response route(Shared& shared, const rt::http::Request& request, std::string_view control_prefix,
                         std::uint16_t port) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  auto host = request.header("host");
  bool own_host = host && (*host == fmt::format("127.0.0.1:{}", port) || *host == fmt::format("localhost:{}", port));
  if (path.starts_with("/__kit/") || path == "/__kit") {
    if (!own_host) return kit_error(403, "the kit's control routes answer only requests addressed to the kit itself");
    if (!path.starts_with(control_prefix) ||
        (path.size() > control_prefix.size() && path[control_prefix.size()] != '/')) {
      return kit_error(404, "the kit has no such control route");
    }
    return control(shared, request, path.substr(control_prefix.size()));
  }
  // The sign-in routes mint tokens: like the control routes they answer only
  // requests addressed to the kit, so a page that rebinds a name to
  // 127.0.0.1 cannot sign in.
  if (auto oauth = sign_in_route(shared, request, path, own_host)) return *oauth;

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : request.headers) headers.emplace_back(h.name, h.value);
  Request req = read_request(shared, request.method, request.target, headers, request.body);
  if (auto r = client_token(shared, req, request.body)) return *r;
  if (auto r = oidc_sign_in(shared, req, request.body)) return *r;
  if (auto r = service_account_token(shared, req, request.body)) return *r;
  if (auto r = bulk_file(shared, req)) return *r;
  if (auto r = report_file(shared, req)) return *r;
  if (auto r = export_file(shared, req)) return *r;
  Answer a = answer(shared, req);
  rt::http::Response response = a.lines ? lines_response(a.status, *a.body) : json_response(a.status, *a.body);
  for (const auto& [name, value] : a.headers) {
    if (!token_name(name) || !visible(value)) continue;
    std::erase_if(response.headers, [&](const rt::http::Header& h) {
      return h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    });
    response.headers.push_back({name, value});
  }
  return response;
}

KitServer::KitServer(std::shared_ptr<Shared> shared, std::uint16_t port, std::string prefix)
    : shared_(std::move(shared)), port_(port), prefix_(std::move(prefix)) {}

std::expected<std::unique_ptr<KitServer>, errs::Error> KitServer::start(rt::Runtime& runtime,
                                                                        std::shared_ptr<Shared> shared,
                                                                        std::optional<std::uint16_t> port) {
  auto secret = random_part();
  if (!secret) return std::unexpected(errs::Error("the kit could not make its control prefix: no random bytes"));
  auto listener = rt::http::listen_loopback(runtime, port.value_or(0));
  if (!listener) {
    return std::unexpected(
        errs::Error(listener.error().message()).context(fmt::format("listening on 127.0.0.1:{}", port.value_or(0))));
  }
  std::unique_ptr<KitServer> server(new KitServer(std::move(shared), listener->port(), "/__kit/" + *secret));
  Shared* state = server->shared_.get();
  std::string prefix = server->prefix_;
  std::uint16_t bound = server->port_;
  server->thread_ = std::thread([&runtime, l = std::move(*listener), state, prefix, bound, s = server.get()]() mutable {
    auto handler = [state, prefix, bound](rt::http::Request&& req, rt::http::Reply reply) {
      reply(route(*state, req, prefix, bound));
    };
    (void)rt::http::serve(runtime, std::move(l), std::move(handler), {}, s->stop_);
  });
  return server;
}

KitServer::~KitServer() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string KitServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string KitServer::control_url() const { return url() + prefix_; }

}  // namespace tarvo_testkit::serve
