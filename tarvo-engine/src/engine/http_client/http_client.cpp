#include "engine/http_client/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "text/trim.hpp"
#include "url/url.hpp"

namespace tarvo_engine::http_client {

namespace {

// curl_global_init is not thread-safe; it runs once, before any handle.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// What a call gathers while libcurl runs it.
struct Exchange {
  Response response;
  std::optional<std::size_t> max_body;
  SendFailure failure;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* x = static_cast<Exchange*>(out);
  x->failure.answered = true;
  // Refusing the bytes stops the transfer before the rest arrives.
  if (x->max_body && x->response.body.size() + size * count > *x->max_body) {
    x->failure.too_large = true;
    return 0;
  }
  x->response.body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* x = static_cast<Exchange*>(out);
  auto* r = &x->response;
  std::string_view line(data, size * count);
  // A new status line starts the headers of the next answer (after a
  // redirect or a "100 Continue"): only the final answer's are kept.
  if (line.starts_with("HTTP/")) {
    r->headers.clear();
    x->failure.answered = false;
  } else if (line == "\r\n" || line == "\n") {
    // The end of a head: a final answer's body, if any, comes next.
    x->failure.answered = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r->headers.push_back(
        {std::string(text::trim_ascii(line.substr(0, colon))), std::string(text::trim_ascii(line.substr(colon + 1)))});
  }
  return size * count;
}

// Runs the transfer on a multi handle of its own, so that the abort check
// is asked between short polls; an abandoned transfer's connection closes
// when the handle goes.
CURLcode perform_abortable(CURL* c, const std::function<bool()>& abort, SendFailure& failure) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    if (abort()) {
      failure.aborted = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 25, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

}  // namespace

// The share handle keeps the connection and DNS caches of every call.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

Client::Client(Options options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

Client::~Client() = default;

std::expected<std::shared_ptr<Client>, errs::Error> Client::create(Options options) {
  if (auto code = global_init(); code != CURLE_OK) {
    return std::unexpected(errs::Error(curl_easy_strerror(code)).context("setting up libcurl"));
  }
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected(errs::Error("curl_share_init failed"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(shared)));
}

namespace {

// Scheme, host and port of an absolute URL (the port its scheme's own when
// none is written); empty when it cannot be read.
std::string origin_of(const std::string& address) {
  auto u = url::parse(address);
  if (!u) return {};
  const std::uint16_t port = u->port.value_or(u->scheme == "https" ? 443 : u->scheme == "http" ? 80 : 0);
  return fmt::format("{}://{}:{}", u->scheme, u->host, port);
}

}  // namespace

std::expected<Response, errs::Error> Client::send(const Request& request) const {
  const bool credentials =
      std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) { return h.sensitive; });
  if (!request.follow_redirects || !credentials) return send_one(request, request.follow_redirects, nullptr);
  // libcurl sends the request's own headers to every host a redirect leads
  // to: a credential among them would go to whoever the answer names, over
  // plain HTTP too. Its redirects are followed here instead, hop by hop, as
  // long as they stay on the origin the credential was given for; one that
  // leaves it is the answer.
  const std::string origin = origin_of(request.url);
  Request hop = request;
  for (int hops = 0;; ++hops) {
    std::string next;
    auto r = send_one(hop, false, &next);
    if (!r || next.empty() || hops == 10 || origin.empty() || origin_of(next) != origin) return r;
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(next);
  }
}

std::expected<Response, errs::Error> Client::send_one(const Request& request, bool follow,
                                                      std::string* redirect) const {
  Exchange exchange{.max_body = request.max_body};
  auto fail = [&](std::string reason) {
    return std::unexpected(errs::Error::with(exchange.failure, fmt::format("{} {}", request.method, request.url))
                               .caused_by(errs::Error(std::move(reason))));
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail("curl_easy_init failed");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& h : request.headers) {
    auto line = fmt::format("{}: {}", h.name, h.value);
    auto* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return fail("out of memory building the headers");
    headers.release();
    headers.reset(grown);
  }
  Response& response = exchange.response;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count() * 1000));
  // No bytes for the read time-out ends the call; a slow but moving answer
  // goes on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.read_timeout.count()));
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  // A new connection is never one libcurl retries on.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, request.once ? 1L : 0L);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pinned(nullptr, &curl_slist_free_all);
  for (const auto& entry : request.pinned) {
    auto* grown = curl_slist_append(pinned.get(), entry.c_str());
    if (!grown) return fail("out of memory pinning the address");
    pinned.release();
    pinned.reset(grown);
  }
  if (pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  auto code = request.abort ? perform_abortable(c, request.abort, exchange.failure) : curl_easy_perform(c);
  if (code != CURLE_OK) {
    long written = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &written);
    exchange.failure.sent = written > 0;
    exchange.failure.transient = code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT ||
                                 code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_SEND_ERROR;
    return fail(exchange.failure.aborted ? "the call was abandoned" : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<unsigned>(status);
  if (redirect) {
    char* target = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) *redirect = target;
  }
  return std::move(response);
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace tarvo_engine::http_client
