// The logos of workspace connectors: kept under the workspace's files,
// served with the type their bytes show, fetched from Brandfetch or the
// favicon service only when asked for or at publish.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/whole_file.hpp"
#include "engine/api/workspace_connector_routes.hpp"
#include "engine/api/workspace_connector_steps.hpp"
#include "engine/connectors/access.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/http/url.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::api::workspace_connector_routes {

namespace fs = std::filesystem;

// Body of the fetch request. Leaving out domain is allowed, and so is giving one that cannot be
// used: fetch_logo_route then falls back to the domain of the stored connector.
struct FetchLogoRequest {
  std::optional<std::string> domain;
};

const decode::Struct<FetchLogoRequest>& decode_shape(decode::Tag<FetchLogoRequest>) {
  // Built on the first call and shared by later ones, so the returned reference stays valid for
  // the life of the program.
  static const auto shape =
      decode::Struct<FetchLogoRequest>("FetchLogoRequest").optional("domain", &FetchLogoRequest::domain);
  return shape;
}

namespace {

// 2 * 1024 * 1024 bytes. The same limit binds what save_logo_bytes accepts and what LogoClient
// will read from a remote answer, so a fetched logo never fails the save for its size.
constexpr std::size_t kMaxLogo = 2'097'152;
// Counts redirects, not requests: the loop in LogoClient::get runs for hops 0 to 5, so up to six
// requests go out, and a sixth redirect in a row ends in "too many redirects".
constexpr int kMaxHops = 5;

// One storable format: ext is the suffix of the file on disk, type the media type that stands for
// it.
struct Format {
  std::string_view ext;
  std::string_view type;
};
// The order matters: find_logo_path returns the first file present in this order. A type added
// here must also be known to sniffed_type, or logo_answer will serve its files as
// application/octet-stream.
constexpr std::array<Format, 4> kFormats{
    {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"webp", "image/webp"}, {"svg", "image/svg+xml"}}};

// The match is exact, so callers pass a lower-case type without parameters. The pointer leads into
// kFormats and never dangles; null means the type is not one that can be stored.
const Format* format_of_type(std::string_view type) {
  for (const auto& f : kFormats) {
    if (f.type == type) return &f;
  }
  return nullptr;
}

// A header value a person could have typed: visible ASCII and tabs only.
std::optional<std::string> declared_type(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // One refused character drops the whole value, as if no type had been declared, and
    // save_logo_bytes then decides from the bytes.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return std::string(*value);
}

// Reduces a Content-Type to its bare type before the lookup: " Image/JPG; q=1" is cut at the
// semicolon, trimmed, lowered to "image/jpg" and then read as "image/jpeg". Without a semicolon,
// find gives npos and substr keeps the whole value.
const Format* declared_format(std::string_view declared) {
  std::string type(text::trim_ascii(declared.substr(0, declared.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "image/jpg") type = "image/jpeg";
  return format_of_type(type);
}

fs::path logo_folder(const fs::path& files) { return files / "connector-logos"; }

// Held while a logo is written or removed, so that of two saves at once one
// is the logo that stays, and never neither.
std::mutex& logo_files_mutex() {
  // One mutex for the whole process, whatever the connector or workspace. It orders threads only,
  // not other processes.
  static std::mutex mutex;
  return mutex;
}

// Whether the logo folder is a folder of the workspace itself: one that is a
// link leads elsewhere, and no logo is written or removed through it.
bool own_logo_folder(const fs::path& files) {
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow it. A missing folder or a failed
  // lookup gives another file type, so both count as "not our folder".
  return fs::symlink_status(logo_folder(files), ec).type() == fs::file_type::directory;
}

// The caller must hold logo_files_mutex and must have checked the id, which becomes part of a file
// name here. An empty kept_ext equals no extension in kFormats, so every format is removed.
void remove_logos_but(const fs::path& files, std::string_view id, std::string_view kept_ext) {
  if (!own_logo_folder(files)) return;
  for (const auto& f : kFormats) {
    if (f.ext == kept_ext) continue;
    std::error_code ec;
    // The error is dropped on purpose of the loop: most formats have no file for this id, and one
    // that cannot be removed must not stop the others.
    fs::remove(logo_folder(files) / fmt::format("{}.{}", id, f.ext), ec);
  }
}

std::expected<std::string, errs::Error> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errs::Error(fmt::format("reading {}: it cannot be opened", path.string())));
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errs::Error(fmt::format("reading {}: the read failed", path.string())));
  return bytes;
}

// A logo as the app receives it: its type from its bytes, never guessed
// again, and no script of an SVG ever run.
rt::http::Response logo_answer(std::string bytes) {
  rt::http::Response r;
  r.status = 200;
  // Must run before the body is moved out below. The extension on disk plays no part: a file named
  // .png whose bytes match no known signature goes out as application/octet-stream.
  auto type = sniffed_type(bytes);
  r.headers = {{"Content-Type", type.value_or("application/octet-stream")},
               {"Cache-Control", "no-cache"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"}};
  r.body = std::move(bytes);
  return r;
}

Json logo_saved(std::string_view id, std::optional<std::string_view> domain, std::string_view source,
                std::string_view type, std::size_t bytes) {
  Json out = Json::object();
  out["id"] = id;
  // An upload has no domain, so put_logo passes nullopt and the key is left out rather than set to
  // null.
  if (domain) out["domain"] = *domain;
  out["source"] = source;
  out["contentType"] = type;
  out["bytes"] = bytes;
  return out;
}

// The Brandfetch key: the first variable that is set decides, blank or not.
std::optional<std::string> brandfetch_key() {
  const char* value = std::getenv("TARVO_BRANDFETCH_API_KEY");
  // A value that is not valid UTF-8 counts as unset, so the second variable gets its turn. A blank
  // first variable does not: it is trimmed to nothing below and yields no key, even when the
  // second holds one.
  if (!value || !text::valid_utf8(value)) value = std::getenv("BRANDFETCH_API_KEY");
  if (!value || !text::valid_utf8(value)) return std::nullopt;
  std::string key(text::trim_unicode(value));
  if (key.empty()) return std::nullopt;
  return key;
}

// What remains of an HTTP answer. type is empty when the header was missing or was refused by
// declared_type; an empty body with status 200 can also mean that the answer was too large.
struct Fetched {
  std::uint16_t status = 0;
  std::optional<std::string> type;
  std::string body;
};

// A key for comparing origins, not an address to request: the colon is written even when the port
// is empty. The resolve method builds the usable form.
std::string origin_of(const tarvo_ingest::http::Url& url) {
  return fmt::format("{}://{}:{}", url.scheme, url.host, url.port);
}

// The logo services' clients: every address public and https, except the
// overridden base of a test, which is the only local origin reached.
class LogoClient {
 public:
  explicit LogoClient(EngineState& state) : runtime_(state.runtime()) {
    const auto& o = state.overrides();
    for (const auto* base : {&o.brandfetch_base, &o.favicon_base}) {
      if (!*base) continue;
      // Only a base that parses becomes a local origin; one that does not is held to the https
      // rule like any other address.
      if (auto url = tarvo_ingest::http::parse_url(**base)) local_.push_back(origin_of(*url));
    }
    public_ = tarvo_ingest::http::Transport::create(runtime_, {.public_only = true});
    // own_ stays null when no base is overridden. That holds because get picks it only for an
    // origin found in local_, which is then not empty.
    if (!local_.empty()) own_ = tarvo_ingest::http::Transport::create(runtime_, {.public_only = false});
  }

  // A GET that follows at most kMaxHops redirects, each hop checked anew:
  // a header given for the first origin goes to that origin only.
  boost::asio::awaitable<std::expected<Fetched, std::string>> get(std::string url,
                                                                  std::vector<tarvo_ingest::http::Header> headers) {
    using Result = std::expected<Fetched, std::string>;
    std::optional<std::string> first_origin;
    for (int hop = 0; hop <= kMaxHops; ++hop) {
      auto parsed = tarvo_ingest::http::parse_url(url);
      if (!parsed) co_return Result(std::unexpect, fmt::format("{} is not a URL", url));
      const std::string origin = origin_of(*parsed);
      if (!first_origin) first_origin = origin;
      const bool local = std::find(local_.begin(), local_.end(), origin) != local_.end();
      if (!local && parsed->scheme != "https") {
        co_return Result(std::unexpect, fmt::format("{} is not an https address", url));
      }
      tarvo_ingest::http::Request request;
      request.method = "GET";
      request.url = url;
      // Compared on every hop, not just the first: in a chain from A to B and back to A, the
      // headers are sent to A both times and never to B. They are copied, since a later hop may
      // need them again.
      if (origin == *first_origin) request.headers = headers;
      request.timeout = std::chrono::seconds(30);
      request.max_body = kMaxLogo;
      auto answer = co_await (local ? own_ : public_)->perform(std::move(request));
      if (!answer) {
        // An oversized body is turned into a success with an empty body. fetch_logo refuses empty
        // bodies, so an oversized Brandfetch image leads on to the favicon service, and an
        // oversized favicon gives the "empty or too large" sentence.
        if (answer.error().text == tarvo_ingest::http::kTooLarge) co_return Result(Fetched{.status = 200});
        co_return Result(std::unexpect, tarvo_ingest::http::with_causes(answer.error()));
      }
      const auto* location = answer->header("Location");
      // A 3xx answer without a Location is not followed but returned as it is; fetch_logo then
      // refuses it for its status.
      if (answer->status >= 300 && answer->status <= 399 && location) {
        url = resolve(*parsed, *location);
        continue;
      }
      Fetched out;
      out.status = answer->status;
      if (const auto* type = answer->header("Content-Type")) out.type = declared_type(*type);
      out.body = answer->body.text();
      co_return out;
    }
    co_return Result(std::unexpect, "too many redirects");
  }

 private:
  static std::string resolve(const tarvo_ingest::http::Url& from, const std::string& location) {
    if (tarvo_ingest::http::parse_url(location)) return location;
    std::string base = fmt::format("{}://{}{}", from.scheme, from.host, from.port.empty() ? "" : ":" + from.port);
    if (location.starts_with('/')) return base + location;
    // When the path has no slash, rfind gives npos and adding 1 wraps to 0, so folder is empty and
    // "/" takes its place below.
    std::string folder = from.path.substr(0, from.path.rfind('/') + 1);
    return base + (folder.empty() ? "/" : folder) + location;
  }

  rt::Runtime& runtime_;
  // Overridden bases in the form origin_of writes, so that they compare equal to the origin of a
  // request.
  std::vector<std::string> local_;
  std::shared_ptr<tarvo_ingest::http::Transport> public_;
  std::shared_ptr<tarvo_ingest::http::Transport> own_;
};

// An image and the service it came from, "brandfetch" or "favicon"; the source ends up in the JSON
// answer or in the log.
struct Logo {
  Fetched image;
  std::string source;
};

// Brandfetch, when a key is set, else (or when it gives nothing) the
// favicon service; the sentence of the favicon's failure otherwise.
boost::asio::awaitable<std::expected<Logo, std::string>> fetch_logo(EngineState& state, const std::string& domain) {
  using Result = std::expected<Logo, std::string>;
  // The client lives in this coroutine's frame and so outlasts each request awaited below. domain
  // is pasted into the addresses unescaped, so it must already be a bare host name, such as
  // root_domain_from_host returns.
  LogoClient client(state);
  const auto& o = state.overrides();
  if (auto key = brandfetch_key()) {
    const std::string base = o.brandfetch_base.value_or(std::string(connectors::kBrandfetchService));
    std::vector<tarvo_ingest::http::Header> auth;
    auth.push_back(tarvo_ingest::http::Header{"Authorization", fmt::format("Bearer {}", *key)});
    // Brandfetch takes two requests: this one for the JSON that describes the brand, then one for
    // the image picked from it. A failure at either step is not reported but falls through to the
    // favicon service.
    auto brand = co_await client.get(fmt::format("{}/v2/brands/{}", base, domain), std::move(auth));
    if (brand && brand->status >= 200 && brand->status <= 299) {
      // With exceptions turned off, a body that is not JSON comes back as a discarded value
      // instead of throwing out of the coroutine.
      auto json = Json::parse(brand->body, nullptr, false);
      if (auto src = json.is_discarded() ? std::nullopt : pick_brandfetch_logo_url(json)) {
        // The address comes from the JSON and may name another host, so the key is not sent with
        // it.
        auto image = co_await client.get(*src, std::vector<tarvo_ingest::http::Header>{});
        if (image && image->status >= 200 && image->status <= 299 && !image->body.empty() &&
            image->body.size() <= kMaxLogo) {
          co_return Logo{std::move(*image), std::string("brandfetch")};
        }
      }
    }
  }
  const std::string base = o.favicon_base.value_or(std::string(connectors::kFaviconService));
  auto icon = co_await client.get(fmt::format("{}/s2/favicons?domain={}&sz=128", base, domain),
                                  std::vector<tarvo_ingest::http::Header>{});
  if (!icon) co_return Result(std::unexpect, std::move(icon.error()));
  if (icon->status < 200 || icon->status > 299) {
    // The phrase may be empty for a status without a known name; the message then reads "(HTTP
    // 599)" with no trailing space.
    auto phrase = http_client::reason_phrase(icon->status);
    co_return Result(std::unexpect, fmt::format("Could not fetch logo for {} (HTTP {}{}).", domain, icon->status,
                                                phrase.empty() ? "" : fmt::format(" {}", phrase)));
  }
  if (icon->body.empty() || icon->body.size() > kMaxLogo) {
    co_return Result(std::unexpect, fmt::format("Fetched logo for {} was empty or too large.", domain));
  }
  co_return Logo{std::move(*icon), std::string("favicon")};
}

bool is_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16-byte buffer
  // holds the larger of the two results, an IPv6 address.
  std::string t(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace

void get_logo(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    // An id that breaks the rules also gives an empty result here, so it is answered with 404,
    // while the routes that write answer 400.
    auto found = find_logo_path(c.state->workspace().paths().files(), c.param("id"));
    if (!found) return std::unexpected(ApiError(404, "No logo for this connector."));
    auto bytes = read_all(found->path);
    if (!bytes) return std::unexpected(ApiError::internal(bytes.error()));
    return logo_answer(std::move(*bytes));
  });
}

void put_logo(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto declared = declared_type(c.request.header("Content-Type"));
    auto saved = save_logo_bytes(c.state->workspace().paths().files(), c.param("id"), declared, c.request.body);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return json_value(200, logo_saved(c.param("id"), std::nullopt, "upload", *saved, c.request.body.size()));
  });
}

void delete_logo(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    // This check has to come first: remove_existing_logos builds file names from the id without
    // checking it. Deleting a logo that does not exist still answers 204.
    if (!logo_id_ok(c.param("id"))) return std::unexpected(ApiError(400, "Invalid connector id."));
    remove_existing_logos(c.state->workspace().paths().files(), c.param("id"));
    rt::http::Response r;
    r.status = 204;
    return r;
  });
}

void fetch_logo_route(Call call) {
  auto work = [](EngineState& state, Call& c, const FetchLogoRequest& body) -> boost::asio::awaitable<Outcome> {
    const std::string id = c.param("id");
    if (!logo_id_ok(id)) co_return std::unexpected(ApiError(400, "Invalid connector id."));
    // A domain that cannot be used is treated as absent, not as an error: "localhost" gives
    // nullopt, and the stored connector is asked instead. Only on that path is storage read and
    // the 404 possible.
    std::optional<std::string> domain = body.domain ? root_domain_from_host(*body.domain) : std::nullopt;
    if (!domain) {
      auto reading = [&state, id] { return control::list_workspace_connector_versions(state.control(), id); };
      auto rows = co_await step(state, std::move(reading));
      if (!rows) co_return std::unexpected(storage(rows.error()));
      if (rows->empty()) co_return std::unexpected(ApiError(404, "No workspace connector with this id."));
      domain = logo_domain(rows->front());
      if (!domain) {
        co_return std::unexpected(ApiError(400, "Provide a domain (e.g. stripe.com) to fetch a logo."));
      }
    }
    auto logo = co_await fetch_logo(state, *domain);
    // Both services have been tried by now, so the failure lies upstream: 502 with the favicon
    // service's reason.
    if (!logo) co_return std::unexpected(ApiError(502, std::move(logo.error())));
    auto files = state.workspace().paths().files();
    // The closure takes its own copy of the logo, because the source and size are still read from
    // the original for the answer.
    auto saving = [files, id, logo = *logo] { return save_logo_bytes(files, id, logo.image.type, logo.image.body); };
    auto saved = co_await step(state, std::move(saving));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return json_value(200, logo_saved(id, *domain, logo->source, *saved, logo->image.body.size()));
  };
  async_body<FetchLogoRequest>(std::move(call), std::move(work));
}

bool logo_id_ok(std::string_view id) { return connector_id_ok(id); }

std::optional<LogoFile> find_logo_path(const fs::path& files, std::string_view id) {
  if (!logo_id_ok(id)) return std::nullopt;
  // A logo is a file of its own in the logo folder: a link, or a logo folder
  // that is a link, may lead anywhere, and no other file is served as a logo.
  if (!own_logo_folder(files)) return std::nullopt;
  std::error_code ec;
  for (const auto& f : kFormats) {
    fs::path path = logo_folder(files) / fmt::format("{}.{}", id, f.ext);
    // Entries are examined without following links, so a link named like a logo is passed over and
    // the next format is tried. A missing file simply has another type, which is why ec is never
    // read.
    if (fs::symlink_status(path, ec).type() == fs::file_type::regular) return LogoFile{path, std::string(f.type)};
  }
  return std::nullopt;
}

// Recognises a format from its content alone. Each size check comes before its comparison, so
// short input matches nothing instead of being read past its end.
std::optional<std::string> sniffed_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  // Bytes 4 to 7, between the two tags, hold a RIFF size that differs from file to file and are
  // therefore not compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  // SVG is text without a fixed signature, so the tag is searched for, in lower case and within
  // the first 512 bytes only. The UTF-8 test keeps binary data that happens to contain those
  // letters from passing.
  std::string_view head = b.substr(0, 512);
  if (text::valid_utf8(head) && head.find("<svg") != std::string_view::npos) return "image/svg+xml";
  return std::nullopt;
}

// Shared by the upload, the fetch route and the automatic fetch. On success it returns the type of
// the format under which the logo was stored, which may differ from the declared one.
std::expected<std::string, ApiError> save_logo_bytes(const fs::path& files, std::string_view id,
                                                     std::optional<std::string_view> declared, std::string_view bytes) {
  if (!logo_id_ok(id)) return std::unexpected(ApiError(400, "Invalid connector id."));
  // A logo of exactly 2,097,152 bytes is accepted; one byte more is refused.
  if (bytes.empty() || bytes.size() > kMaxLogo) {
    return std::unexpected(ApiError(400, "Logo must be between 1 byte and 2 MB."));
  }
  // A declared type found in kFormats wins without a look at the bytes. Otherwise the bytes
  // decide: PNG data sent as application/octet-stream is stored as .png.
  const Format* format = declared ? declared_format(*declared) : nullptr;
  if (!format) {
    if (auto type = sniffed_type(bytes)) format = format_of_type(*type);
  }
  if (!format) return std::unexpected(ApiError(400, "Unsupported logo format. Use PNG, JPEG, WEBP, or SVG."));
  std::error_code ec;
  fs::create_directories(logo_folder(files), ec);
  if (ec)
    return std::unexpected(
        ApiError::internal(errs::Error(fmt::format("creating {}: {}", logo_folder(files).string(), ec.message()))));
  // Creating the folder can succeed on a link that leads to an existing folder, so the entry
  // itself is checked afterwards.
  if (!own_logo_folder(files)) {
    return std::unexpected(ApiError::internal(errs::Error(fmt::format(
        "{} is a link, not a folder of the workspace: no logo is saved through it", logo_folder(files).string()))));
  }
  // The new file replaces the old one whole, and the logo of another format
  // goes only once it stands: a failed write keeps the old logo, and a
  // reader never meets half a file.
  std::lock_guard lock(logo_files_mutex());
  fs::path path = logo_folder(files) / fmt::format("{}.{}", id, format->ext);
  if (auto written = write_whole(path, bytes); !written) {
    return std::unexpected(ApiError::internal(std::move(written.error())));
  }
  // Until this is done both files may exist. When an SVG replaces a PNG, a reader in between still
  // gets the old PNG, which comes first in kFormats, and so always finds a logo.
  remove_logos_but(files, id, format->ext);
  return std::string(format->type);
}

void remove_existing_logos(const fs::path& files, std::string_view id) {
  // Takes the mutex itself, and std::mutex cannot be locked twice by one thread. Code that already
  // holds it, like save_logo_bytes, must call remove_logos_but directly.
  std::lock_guard lock(logo_files_mutex());
  remove_logos_but(files, id, "");
}

std::optional<std::string> root_domain_from_host(std::string_view host) {
  std::string h(text::trim_ascii(host));
  if (h.empty()) return std::nullopt;
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  // Tested before the path and port are cut off, so a placeholder anywhere in the value refuses
  // it, even where the host part alone would do.
  if (h.find("{{") != std::string::npos) return std::nullopt;
  if (h.starts_with("https://")) {
    h.erase(0, 8);
  } else if (h.starts_with("http://")) {
    h.erase(0, 7);
  }
  h = h.substr(0, h.find('/'));
  h = h.substr(0, h.find(':'));
  h = std::string(text::trim_ascii(h));
  while (h.starts_with("www.")) h.erase(0, 4);
  if (h.empty() || h == "localhost" || h.ends_with(".localhost") || is_ip(h) || h.find('.') == std::string::npos) {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kLabels{"api.",  "app.",       "us.",   "eu.",      "v1.", "v2.",
                                                            "data.", "analytics.", "rest.", "graphql.", "a.",  "edge."};
  // A pass that removes a label starts over from the top of the list, so stacked labels go in
  // whatever order they stand: "eu.api.example.com" becomes "api.example.com", then "example.com".
  for (bool again = true; again;) {
    again = false;
    for (auto label : kLabels) {
      // A label goes only if a dot remains after it. "api.example.com" is shortened, but "api.io"
      // stays whole, since "io" alone is no domain.
      if (h.starts_with(label) && h.substr(label.size()).find('.') != std::string::npos) {
        h.erase(0, label.size());
        again = true;
        break;
      }
    }
  }
  // Whatever is left must be plain host characters. This also refuses names with "@", "?", "_" or
  // non-ASCII letters, and lets fetch_logo use the result without escaping.
  for (char c : h) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  }
  return h;
}

// Flattens every usable format of every logo into one list and takes the best. Entries of an
// unexpected shape are skipped, so odd JSON costs candidates but raises no error.
std::optional<std::string> pick_brandfetch_logo_url(const Json& brand) {
  if (!brand.is_object()) return std::nullopt;
  auto logos = brand.find("logos");
  if (logos == brand.end() || !logos->is_array()) return std::nullopt;
  struct Candidate {
    int type, format;
    std::string src;
  };
  std::vector<Candidate> candidates;
  for (const auto& logo : *logos) {
    if (!logo.is_object()) continue;
    const std::string type = logo.contains("type") && logo["type"].is_string() ? logo["type"].get<std::string>() : "";
    const int type_rank = type == "icon" ? 0 : type == "symbol" ? 1 : type == "logo" ? 2 : 3;
    auto formats = logo.find("formats");
    if (formats == logo.end() || !formats->is_array()) continue;
    for (const auto& f : *formats) {
      if (!f.is_object() || !f.contains("src") || !f["src"].is_string()) continue;
      std::string src = f["src"].get<std::string>();
      if (src.size() <= 8 || !src.starts_with("https://")) continue;
      const std::string format = f.contains("format") && f["format"].is_string() ? f["format"].get<std::string>() : "";
      const int format_rank = format == "png"                       ? 0
                              : format == "jpeg" || format == "jpg" ? 1
                              : format == "webp"                    ? 2
                              : format == "svg"                     ? 3
                                                                    : 4;
      candidates.push_back({type_rank, format_rank, std::move(src)});
    }
  }
  // Type outweighs format: an SVG icon (0, 3) comes before a PNG symbol (1, 0). The stable sort
  // leaves equal ranks in the order of the JSON, so the first one listed wins.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.type, a.format) < std::tie(b.type, b.format);
  });
  if (candidates.empty()) return std::nullopt;
  return candidates.front().src;
}

void spawn_auto_logo_fetch(EngineState& state, const std::string& id, const std::vector<std::string>& hosts) {
  const fs::path files = state.workspace().paths().files();
  // A connector that already has a logo keeps it, and no request is made.
  if (find_logo_path(files, id)) return;
  auto domain = first_domain(hosts);
  if (!domain) return;
  // The lambda captures nothing and takes its data as parameters by value: those are kept in the
  // coroutine's frame, while captures would die with the lambda when this function returns, before
  // the detached task is done.
  auto task = [](std::shared_ptr<EngineState> state, std::string id, std::string domain,
                 fs::path files) -> boost::asio::awaitable<void> {
    auto logo = co_await fetch_logo(*state, domain);
    if (!logo) {
      // No caller is waiting for this task, so a failed fetch ends in a debug line only.
      slog::debug(kTarget, "auto logo fetch skipped",
                  {slog::str("connector", id), slog::str("domain", domain), slog::str("error", logo.error())});
      co_return;
    }
    auto saving = [files, id, logo = *logo] { return save_logo_bytes(files, id, logo.image.type, logo.image.body); };
    auto saved = co_await rt::blocking(state->runtime(), std::move(saving));
    if (saved) {
      slog::info(kTarget, "fetched workspace connector logo",
                 {slog::str("connector", id), slog::str("domain", domain), slog::str("source", logo->source),
                  slog::str("mime", *saved)});
    }
  };
  // shared_from_this gives the task its own share of the state, which keeps the state alive until
  // the detached work has ended.
  rt::co_spawn_detached(state.runtime(), task(state.shared_from_this(), id, *domain, files));
}

}  // namespace tarvo_engine::api::workspace_connector_routes
