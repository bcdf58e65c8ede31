// A kit server started from a sheet written in the test, and plain libcurl
// requests to it on 127.0.0.1.
//
//   kit_http::Kit kit(R"(provider: acme ...)", {{"orders", Json::array({...})}});
//   auto got = kit.send("/v1/orders", {"Authorization: Bearer " + kit.key()});
//   got.status; got.json(); kit.calls();
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rt/runtime.hpp"
#include "testkit/serve/server.hpp"

namespace kit_http {

using Json = nlohmann::ordered_json;

struct Got {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  Json json() const { return Json::parse(body); }
  // The value of a response header, name compared ignoring case; empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      auto colon = h.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same =
            same && std::tolower(static_cast<unsigned char>(h[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return h.substr(colon + 1 + (h.size() > colon + 1 && h[colon + 1] == ' '));
    }
    return {};
  }
};

inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * n;
}

inline Got send(const std::string& url, const std::vector<std::string>& headers, const char* method = "GET",
                const std::string& body = {}) {
  Got got;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return got;
}

using Fixtures = std::vector<std::pair<std::string, Json>>;

// A kit over a sheet text and hand-made fixtures (an array is a list, any
// other value a single record), records' clock 2026-03-05T08:30:00Z; `clock`:
// the kit's monotonic clock (none: the steady clock).
class Kit {
 public:
  Kit(std::string_view sheet_text, const Fixtures& fixtures = {}, std::string_view rules_text = "{}",
      std::uint64_t page_size = 2, tarvo_testkit::serve::Clock clock = {}) {
    auto sheet = tarvo_testkit::sheet::Sheet::read(sheet_text);
    if (!sheet) ADD_FAILURE() << sheet.error();
    auto rules = tarvo_testkit::rules::RulesFile::read(rules_text);
    if (!rules) ADD_FAILURE() << rules.error();
    if (!sheet || !rules) return;
    tarvo_testkit::records::Records records("UTC", nullptr, page_size, {1772699400, 0});
    for (const auto& [name, value] : fixtures) {
      if (value.is_array()) {
        records.insert(name, tarvo_testkit::records::Fixture::list({value.begin(), value.end()}));
      } else {
        records.insert(name, tarvo_testkit::records::Fixture::single(value));
      }
    }
    serve(std::move(*sheet), std::move(*rules), std::move(records), {.clock = std::move(clock)});
  }
  ~Kit() {
    server_.reset();
    runtime_.reset();
  }

  Got send(const std::string& target, const std::vector<std::string>& headers = {}, const char* method = "GET",
           const std::string& body = {}) const {
    return kit_http::send(url() + target, headers, method, body);
  }
  // A POST of a JSON body with the issued key as bearer token.
  Got post_json(const std::string& target, const Json& body) const {
    return send(target, {"Authorization: Bearer " + key_, "Content-Type: application/json"}, "POST", body.dump());
  }
  Json calls() const { return kit_http::send(server_->control_url() + "/calls", {}).json(); }
  Json violations() const { return kit_http::send(server_->control_url() + "/violations", {}).json(); }

  std::string url() const { return server_ ? server_->url() : std::string("http://127.0.0.1:9"); }
  const std::string& key() const { return key_; }
  tarvo_testkit::serve::Shared& shared() const { return *shared_; }

 protected:
  // For a kit whose files are read elsewhere: it serves once serve() is called.
  Kit() = default;
  // Serves the sheet, rules and records with one issued provider key.
  void serve(tarvo_testkit::sheet::Sheet sheet, tarvo_testkit::rules::RulesFile rules,
             tarvo_testkit::records::Records records, tarvo_testkit::serve::Settings settings) {
    runtime_ = rt::Runtime::create({.workers = 2, .blocking_threads = 1}).value();
    shared_ = std::make_shared<tarvo_testkit::serve::Shared>(std::move(sheet), std::move(rules), std::move(records),
                                                             std::move(settings));
    key_ = shared_->issue_key();
    auto server = tarvo_testkit::serve::KitServer::start(*runtime_, shared_);
    if (!server) {
      ADD_FAILURE() << server.error().chain();
      return;
    }
    server_ = std::move(*server);
  }

 private:
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<tarvo_testkit::serve::Shared> shared_;
  std::unique_ptr<tarvo_testkit::serve::KitServer> server_;
  std::string key_;
};

}  // namespace kit_http
