// The document is parsed by simdjson and then built as an ordered JSON value,
// which is several times faster than parsing with the JSON library itself.
#include "ingest/http/json_body.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/manifest/manifest.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::run {

namespace {

using Json = nlohmann::ordered_json;

void build(simdjson::dom::element e, Json& out);

}  // namespace

void build_json(simdjson::dom::element element, Json& out) { build(element, out); }

namespace {

void build(simdjson::dom::element e, Json& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      simdjson::dom::array items = e.get_array().value_unsafe();
      arr.reserve(items.size());
      for (auto child : items) {
        arr.emplace_back();
        build(child, arr.back());
      }
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      simdjson::dom::object fields = e.get_object().value_unsafe();
      // Entries have constant keys: each growth would copy those made so far.
      obj.reserve(fields.size());
      for (auto field : fields) {
        // A repeated key keeps its first place and takes the later value,
        // as the JSON library's own reader does.
        auto [it, fresh] = obj.emplace(std::string(field.key), Json());
        build(field.value, it->second);
      }
      break;
    }
    case simdjson::dom::element_type::STRING:
      out = std::string(e.get_string().value_unsafe());
      break;
    case simdjson::dom::element_type::INT64:
      out = e.get_int64().value_unsafe();
      break;
    case simdjson::dom::element_type::UINT64:
      out = e.get_uint64().value_unsafe();
      break;
    case simdjson::dom::element_type::DOUBLE:
      out = e.get_double().value_unsafe();
      break;
    case simdjson::dom::element_type::BOOL:
      out = e.get_bool().value_unsafe();
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      out = nullptr;
      break;
  }
}

}  // namespace

struct JsonDocument::Impl {
  simdjson::dom::document doc;
};

namespace {

// Documents of bodies already read on this thread, kept for the next ones:
// a fresh document allocates, and first touches, a tape for every page.
// Only a few small ones, and one of a page's size (up to 1 MiB of text): a
// document takes about ten bytes for each byte of its text. A padded copy of
// a body up to 4 MiB is kept too.
constexpr std::size_t kSpareDocuments = 4;
constexpr std::size_t kSpareCapacity = 64 << 10;
constexpr std::size_t kSparePageCapacity = 1 << 20;
constexpr std::size_t kKeptPadding = 4 << 20;

struct SpareDocuments {
  std::vector<std::unique_ptr<JsonDocument::Impl>> kept;
};

// 0: not made yet on this thread, 1: in use, 2: gone with the thread (a
// document freed while the thread ends is then simply freed).
thread_local int spare_state = 0;

SpareDocuments* spare_documents() {
  if (spare_state == 2) return nullptr;
  struct Holder {
    SpareDocuments spares;
    Holder() { spare_state = 1; }
    ~Holder() { spare_state = 2; }
  };
  thread_local Holder holder;
  return &holder.spares;
}

// The spare that fits `length` with the least room, else the largest (it
// grows least).
std::unique_ptr<JsonDocument::Impl> take_document(std::size_t length) {
  auto* spares = spare_documents();
  if (!spares || spares->kept.empty()) return std::make_unique<JsonDocument::Impl>();
  auto& kept = spares->kept;
  std::size_t best = 0;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const std::size_t have = kept[i]->doc.capacity();
    const std::size_t chosen = kept[best]->doc.capacity();
    const bool fits = have >= length;
    const bool chosen_fits = chosen >= length;
    if (fits ? (!chosen_fits || have < chosen) : (!chosen_fits && have > chosen)) best = i;
  }
  auto doc = std::move(kept[best]);
  kept.erase(kept.begin() + std::ptrdiff_t(best));
  return doc;
}

void give_back(std::unique_ptr<JsonDocument::Impl> doc) {
  if (!doc || doc->doc.capacity() > kSparePageCapacity) return;
  auto* spares = spare_documents();
  if (!spares || spares->kept.size() >= kSpareDocuments) return;
  if (doc->doc.capacity() > kSpareCapacity) {
    for (const auto& other : spares->kept) {
      if (other->doc.capacity() > kSpareCapacity) return;
    }
  }
  spares->kept.push_back(std::move(doc));
}

}  // namespace

JsonDocument::JsonDocument() = default;
JsonDocument::~JsonDocument() { give_back(std::move(impl_)); }
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    give_back(std::move(impl_));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

namespace {

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Whether a run of digits (with its sign) fits 64 bits: signed when it is
// negative, unsigned when not.
bool fits_64_bits(std::string_view digits, bool negative) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  constexpr std::string_view kMost = "18446744073709551615";
  constexpr std::string_view kLeast = "9223372036854775808";
  std::string_view bound = negative ? kLeast : kMost;
  if (digits.size() != bound.size()) return digits.size() < bound.size();
  return digits <= bound;
}

// The text with every whole number too wide for 64 bits written with an
// exponent ("…e0"), which reads it as a double like any other number too
// precise to keep; none when the text has no such number. Databases write
// their wide numeric types this way, and the parser refuses them otherwise.
std::optional<std::string> widened(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const bool negative = c == '-';
    std::size_t begin = negative ? i + 1 : i;
    std::size_t end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const bool fraction = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
    if (end > begin && !fraction && !fits_64_bits(text.substr(begin, end - begin), negative)) {
      out.append(text.substr(copied, end - copied));
      out += "e0";
      copied = end;
    }
    // The rest of the number (a fraction, an exponent) holds no digits run
    // that could be taken for another number.
    while (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E' || text[end] == '+' ||
                                 text[end] == '-' || (text[end] >= '0' && text[end] <= '9')))
      ++end;
    i = end - 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<JsonDocument> JsonDocument::parse(std::string_view text) {
  // The parser reads ahead past the end, so the text is copied into a
  // padded buffer first: the thread's own, kept for the next body.
  thread_local std::string padded;
  JsonDocument out;
  out.impl_ = take_document(text.size());
  simdjson::dom::element root;
  padded.assign(text);
  padded.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
  auto parsed = thread_parser().parse_into_document(out.impl_->doc, padded.data(), text.size(), false).get(root);
  // A body far larger than a page does not keep its buffer.
  if (padded.capacity() > kKeptPadding) std::string().swap(padded);
  if (parsed == simdjson::NUMBER_ERROR) {
    if (auto wide = widened(text)) return parse(*wide);
  }
  if (parsed != simdjson::SUCCESS) return std::nullopt;
  return out;
}

std::optional<JsonDocument> JsonDocument::parse_in_place(std::string& text) {
  // The padding the parser reads past the end goes on the text itself, when
  // its buffer has room for it: no copy of the body.
  const std::size_t length = text.size();
  if (text.capacity() < length + simdjson::SIMDJSON_PADDING) return parse(text);
  text.resize(length + simdjson::SIMDJSON_PADDING, '\0');
  JsonDocument out;
  out.impl_ = take_document(length);
  simdjson::dom::element root;
  auto parsed = thread_parser().parse_into_document(out.impl_->doc, text.data(), length, false).get(root);
  text.resize(length);
  if (parsed == simdjson::NUMBER_ERROR) {
    if (auto wide = widened(text)) return parse(*wide);
  }
  if (parsed != simdjson::SUCCESS) return std::nullopt;
  return out;
}

simdjson::dom::element JsonDocument::root() const { return impl_->doc.root(); }

Json JsonDocument::to_json() const {
  Json out;
  build(root(), out);
  return out;
}

std::optional<Json> parse_json_text(std::string_view text) {
  // A page of the usual size is read by the thread's own parser, whose tape
  // and padded copy are kept for the next page instead of being allocated
  // and touched afresh; a larger body gets a document of its own.
  constexpr std::size_t kKeptBytes = 4 << 20;
  if (text.size() > kKeptBytes) {
    auto doc = JsonDocument::parse(text);
    if (!doc) return std::nullopt;
    return doc->to_json();
  }
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(text);
  padded.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::element root;
  auto parsed = parser.parse(padded.data(), text.size(), false).get(root);
  if (parsed == simdjson::NUMBER_ERROR) {
    if (auto wide = widened(text)) return parse_json_text(*wide);
  }
  if (parsed != simdjson::SUCCESS) return std::nullopt;
  Json out;
  build(root, out);
  return out;
}

boost::asio::awaitable<std::expected<JsonBody, error::IngestError>> read_json_body(http::Reply reply,
                                                                                   const http::Client& client) {
  using Out = std::expected<JsonBody, error::IngestError>;
  const std::string& name = client.manifest.display_name;
  const std::atomic<bool>& cancel = *client.limits.cancel;
  auto account = client.memory ? client.memory : memory::JobMemory::create(rt::executor(client.runtime), 1ull << 40);
  memory::Reservation reservation(account);
  std::string buffer;
  // One piece (most pages) is parsed as it is, with no copy to join it.
  const bool whole = reply.answer.body.pieces.size() == 1;
  if (!whole) buffer.reserve(reply.answer.body.size + simdjson::SIMDJSON_PADDING);
  auto start = std::chrono::steady_clock::now();
  for (auto& piece : reply.answer.body.pieces) {
    if (cancel.load(std::memory_order_relaxed)) co_return Out(std::unexpected(limits::canceled()));
    client.counters.add_provider(start);
    const std::uint64_t charge = 8 * static_cast<std::uint64_t>(piece.size());
    // Free permits are taken at once; only a wait for them needs the
    // cancellable (and far dearer) path.
    if (!reservation.try_grow(charge)) {
      auto grown = co_await limits::cancellable(cancel, reservation.grow(charge));
      if (!grown) co_return Out(std::unexpected(std::move(grown.error())));
      if (!*grown) co_return Out(std::unexpected(std::move(grown->error())));
    }
    client.counters.bytes.fetch_add(piece.size(), std::memory_order_relaxed);
    if (whole) {
      buffer = std::move(piece);
    } else {
      buffer += piece;
    }
    piece.clear();
    start = std::chrono::steady_clock::now();
  }
  reply.answer.body.pieces.clear();
  auto document = JsonDocument::parse_in_place(buffer);
  if (!document) {
    co_return Out(std::unexpected(
        error::IngestError{error::ErrorKind::Data, fmt::format("{} sent a response that is not JSON.", name)}));
  }
  std::uint64_t length = buffer.size();
  co_return Out(JsonBody{std::move(*document), length, std::move(reservation)});
}

}  // namespace tarvo_ingest::run
