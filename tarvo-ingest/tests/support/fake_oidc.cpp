#include "fake_oidc.hpp"

#include <nlohmann/json.hpp>

#include "ingest/http/form.hpp"
#include "ingest/oauth/pkce.hpp"

namespace test_support {

namespace {

std::string value_of(const tarvo_ingest::http::Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

std::string cookie_value(const Call& c, std::string_view name) {
  std::string header = c.header("cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find("; ");
    std::string_view pair = rest.substr(0, end);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return {};
}

Reply message(int status, std::string text) {
  return Reply::json(status, nlohmann::ordered_json{{"message", std::move(text)}}.dump());
}

}  // namespace

FakeOidc::FakeOidc(OidcOptions options, const TestAuthority* tls) : options_(std::move(options)), provider_(tls) {
  provider_.script([this](const Call& c) {
    if (c.path == "/authorize" && c.method == "GET") return authorize(c);
    if (c.path == "/login" && c.method == "POST") return login(c);
    if (c.path == "/token" && c.method == "POST") return token(c);
    return Reply{.status = 404};
  });
}

std::string FakeOidc::url(const std::string& host, std::string_view path) const {
  std::string base = provider_.base_url();
  auto scheme_end = base.find("://") + 3;
  auto port = base.rfind(':');
  return base.substr(0, scheme_end) + host + base.substr(port) + std::string(path);
}

std::string FakeOidc::authorize_url(const std::string& host) const { return url(host, "/authorize"); }
std::string FakeOidc::signin_url(const std::string& host) const { return url(host, "/login"); }
std::string FakeOidc::token_url(const std::string& host) const { return url(host, "/token"); }

std::string FakeOidc::grant() {
  std::lock_guard l(mutex_);
  std::string refresh = "oidc-refresh-" + std::to_string(++count_);
  refresh_.insert(refresh);
  return refresh;
}

std::size_t FakeOidc::sign_ins() const {
  std::lock_guard l(mutex_);
  return sign_ins_;
}

Reply FakeOidc::authorize(const Call& c) {
  auto q = tarvo_ingest::http::form_pairs(c.query);
  if (value_of(q, "response_type") != "code" || value_of(q, "code_challenge_method") != "S256") {
    return message(400, "Bad authorize request");
  }
  std::lock_guard l(mutex_);
  std::string sid = std::to_string(++count_);
  sessions_[sid] = value_of(q, "code_challenge");
  session_redirects_[sid] = value_of(q, "redirect_uri");
  Reply r = Reply::redirect(302, "/login");
  r.headers.emplace_back("Set-Cookie", "sid=" + sid + "; Path=/; HttpOnly");
  r.headers.emplace_back("Set-Cookie", "pref=1; Path=/elsewhere");
  return r;
}

Reply FakeOidc::login(const Call& c) {
  auto form = tarvo_ingest::http::form_pairs(c.body);
  std::lock_guard l(mutex_);
  auto session = sessions_.find(cookie_value(c, "sid"));
  if (session == sessions_.end()) return message(401, "No session");
  if (value_of(form, "username") != options_.user || value_of(form, "password") != options_.password) {
    return message(401, "Invalid credentials");
  }
  std::string code = "oidc-code-" + std::to_string(++count_);
  codes_[code] = Code{session->second, session_redirects_[session->first]};
  std::string redirect = session_redirects_[session->first];
  sessions_.erase(session);
  ++sign_ins_;
  return Reply::redirect(302, redirect + "?" + tarvo_ingest::http::form_text({{"code", code}, {"state", ""}}));
}

Reply FakeOidc::token(const Call& c) {
  auto form = tarvo_ingest::http::form_pairs(c.body);
  std::lock_guard l(mutex_);
  std::string grant = value_of(form, "grant_type");
  bool rotate = options_.rotate;
  if (grant == "authorization_code") {
    auto it = codes_.find(value_of(form, "code"));
    if (it == codes_.end() || it->second.redirect_uri != value_of(form, "redirect_uri") ||
        tarvo_ingest::oauth::challenge_of(value_of(form, "code_verifier")) != it->second.challenge) {
      return Reply::json(400, R"({"error":"invalid_grant"})");
    }
    codes_.erase(it);
    rotate = true;
  } else if (grant == "refresh_token") {
    if (!refresh_.contains(value_of(form, "refresh_token"))) return Reply::json(400, R"({"error":"invalid_grant"})");
    if (rotate) refresh_.erase(value_of(form, "refresh_token"));
  } else {
    return Reply::json(400, R"({"error":"unsupported_grant_type"})");
  }
  std::string n = std::to_string(++count_);
  nlohmann::ordered_json answer = {
      {"access_token", "oidc-access-" + n}, {"id_token", "oidc-id-" + n}, {"expires_in", options_.expires_in}};
  if (rotate) {
    std::string refresh = "oidc-refresh-" + n;
    refresh_.insert(refresh);
    answer["refresh_token"] = refresh;
  }
  return Reply::json(200, answer.dump());
}

}  // namespace test_support
