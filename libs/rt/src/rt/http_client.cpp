#include "rt/http_client.hpp"

#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "text/case.hpp"
#include "text/trim.hpp"

namespace rt::http {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTimeoutMs = 120'000;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::iequals(h.name, name)) return true;
  }
  return false;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<Header>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new status line: the headers of an interim answer are gone
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->push_back(
        {std::string(text::trim_ascii(line.substr(0, colon))), std::string(text::trim_ascii(line.substr(colon + 1)))});
  }
  return size * count;
}

}  // namespace

std::expected<Response, errs::Error> request_unix(const std::filesystem::path& socket, std::string_view method,
                                                  std::string_view target, std::string body,
                                                  std::vector<Header> headers) {
  auto where = [&] { return fmt::format("{} {} over {}", method, target, socket.string()); };
  if (!target.starts_with('/')) {
    return std::unexpected(errs::Error("the request target must begin with \"/\"").context(where()));
  }
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(errs::Error("could not create a curl handle").context(where()));
  CURL* h = easy.get();

  // Curl's own defaults that would change the request are turned off unless
  // the caller asked for them.
  if (!has(headers, "Connection")) headers.push_back({"Connection", "close"});
  if (!has(headers, "Expect")) headers.push_back({"Expect", ""});
  if (!has(headers, "Content-Type")) headers.push_back({"Content-Type", ""});
  if (!has(headers, "Accept")) headers.push_back({"Accept", ""});
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& hd : headers) {
    // "Name:" removes a header of curl's; "Name;" sends it empty.
    bool curl_default =
        hd.value.empty() && (text::iequals(hd.name, "Expect") || text::iequals(hd.name, "Content-Type") ||
                             text::iequals(hd.name, "Accept"));
    std::string line = hd.value.empty() ? fmt::format("{}{}", hd.name, curl_default ? ":" : ";")
                                        : fmt::format("{}: {}", hd.name, hd.value);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return std::unexpected(errs::Error("out of memory").context(where()));
    list.release();
    list.reset(next);
  }

  std::string url = fmt::format("http://localhost{}", target);
  std::string socket_path = socket.string();
  std::string method_text(method);
  std::string received;
  Response response;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "GET" || !body.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string reason = error[0] ? std::string(text::trim_ascii(error)) : std::string(curl_easy_strerror(code));
    return std::unexpected(errs::Error(std::move(reason)).context(where()));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<unsigned>(status);
  response.body = std::move(received);
  return response;
}

}  // namespace rt::http
