/*
 * Turns a connector's manifest text into a checked object, then derives from it the setup form,
 * the stream list and the split of entered values. Loading parses the text, checks it and takes
 * its digest, and the first failure ends the load with that step's error. The other methods are
 * const and build their results afresh from the stored manifest on each call. Preparing values
 * starts from the same form that fields() returns, so display and splitting rest on the same field
 * definitions.
 */
#include "catalog/connector.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "manifest/checks/frame.hpp"
#include "template/templates.hpp"
#include "template/time.hpp"

namespace tarvo_ingest::catalog {

namespace {

// FIPS 180-4 SHA-256. Small enough to keep here rather than pull a crypto
// library into the ingest layer for one digest of a manifest text.
class Sha256 {
 public:
  // May be called repeatedly: a partial block waits in block_ until later bytes fill it, and used_
  // is below 64 again whenever this returns.
  void update(std::string_view bytes) {
    for (unsigned char c : bytes) {
      block_[used_++] = c;
      if (used_ == 64) {
        compress();
        used_ = 0;
      }
    }
    length_ += bytes.size();
  }

  // Call it once, after the last update: the padding is mixed into h_ and used_ is left at 64, so
  // the object can take no more input.
  std::array<std::uint8_t, 32> finish() {
    const std::uint64_t bits = length_ * 8;
    block_[used_++] = 0x80;
    // The final block keeps its last 8 bytes for the length, so the marker must fit in the first
    // 56. A 55-byte input gives used_ 56 and needs one block; a 56-byte input gives 57, so this
    // block is zero-filled and compressed and the length goes into a second one.
    if (used_ > 56) {
      while (used_ < 64) block_[used_++] = 0;
      compress();
      used_ = 0;
    }
    while (used_ < 56) block_[used_++] = 0;
    // The bit count goes in high byte first: a 3-byte input has 24 bits, stored as seven zero
    // bytes and then 0x18. This brings used_ to exactly 64.
    for (int i = 7; i >= 0; --i) block_[used_++] = static_cast<std::uint8_t>(bits >> (i * 8));
    compress();
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(h_[i] >> (24 - b * 8));
    }
    return out;
  }

 private:
  // n must be 1 to 31, because 0 would shift a 32-bit value by 32, which is undefined. The calls
  // below pass 2 to 25.
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void compress() {
    static constexpr std::array<std::uint32_t, 64> k = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      // Bytes are joined high byte first whatever the host's byte order. Each is widened to
      // unsigned 32 bits before shifting, since a plain uint8_t would be promoted to signed int.
      w[i] = (std::uint32_t{block_[i * 4]} << 24) | (std::uint32_t{block_[i * 4 + 1]} << 16) |
             (std::uint32_t{block_[i * 4 + 2]} << 8) | std::uint32_t{block_[i * 4 + 3]};
    }
    for (std::size_t i = 16; i < 64; ++i) {
      const auto s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const auto s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (std::size_t i = 0; i < 64; ++i) {
      const auto t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const auto t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the old state, not replacing it, makes the digest depend on the earlier blocks
    // too. The sums wrap modulo 2^32, as the algorithm requires.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  std::array<std::uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> block_{};
  // Bytes waiting in block_, and so also the index of the next write.
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

setup::Rule make_rule(const manifest::RuleSpec& spec) {
  // A length wins when the spec has one; any other spec becomes a digits rule.
  if (spec.length) return setup::Rule::length(static_cast<std::size_t>(*spec.length), spec.message);
  return setup::Rule::digits(spec.message);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // The high half of each byte comes first and zeros are kept, so 0x0a gives "0a" and the result
  // is always 64 characters.
  for (auto byte : hash.finish()) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

std::expected<Connector, manifest::Invalid> Connector::load_inferring(std::string_view text,
                                                                      const std::vector<std::string>& inferred) {
  auto parsed = manifest::Manifest::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  {
    const template_::Templates templates;
    auto checked = manifest::checks::check_inferring(*parsed, templates, inferred);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  // The digest covers the text as given, not its parsed form, so even a changed space yields a
  // different one.
  return Connector{std::move(*parsed), sha256_hex(text), false};
}

std::vector<setup::Field> Connector::fields() const {
  const template_::Templates templates;
  // The clock is read once, so every default in one form sees the same `now`.
  const nlohmann::json context = {
      {"now", template_::format_rfc3339(template_::Instant::from(std::chrono::system_clock::now()))}};
  std::vector<setup::Field> out;
  out.reserve(manifest.setup.fields.size());
  for (const auto& spec : manifest.setup.fields) {
    auto field = setup::Field::make(spec.key, spec.label, spec.kind, spec.section);
    field.required = spec.required;
    field.sensitive = spec.sensitive;
    field.placeholder = spec.placeholder;
    field.help = spec.help;
    field.options = spec.options;
    field.options_from = spec.options_from;
    field.allow_custom = spec.allow_custom;
    field.run_only = spec.run_only;
    if (spec.rule) field.rule = make_rule(*spec.rule);
    field.default_value = spec.default_value;
    if (spec.default_value && spec.default_value->is_string()) {
      // A default such as a date computed from `now` is filled in; one that
      // does not render is still a sensible value to show as written.
      auto rendered = template_::render_text(templates, spec.default_value->get_ref<const std::string&>(), context);
      if (rendered) field.default_value = std::make_shared<const nlohmann::ordered_json>(std::move(*rendered));
    }
    out.push_back(std::move(field));
  }
  return out;
}

std::vector<StreamEntry> Connector::streams() const {
  std::vector<StreamEntry> out;
  out.reserve(manifest.streams.size());
  for (const auto& [name, stream] : manifest.streams) {
    StreamEntry e;
    e.name = name;
    e.display_name = stream.display_name;
    e.description = stream.description;
    // A stream without a table suffix of its own uses its name.
    e.table_suffix = stream.output.table_suffix.value_or(name);
    e.schema = stream.output.schema;
    e.unique_keys = stream.output.unique_keys;
    e.partition_field = stream.output.partition_field;
    e.requires_access = stream.requires_access;
    e.default_enabled = stream.default_enabled;
    e.load = stream.output.load;
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<SplitSetup, error::IngestError> Connector::prepare(const nlohmann::ordered_json& values) const {
  return prepare_chosen(values, {});
}

std::expected<SplitSetup, error::IngestError> Connector::prepare_chosen(const nlohmann::ordered_json& values,
                                                                        const ChosenLists& chosen) const {
  auto form = fields();
  for (auto& field : form) {
    if (!field.options_from) continue;
    // The manifest's own options are dropped even if no list was passed for this key, which leaves
    // the field with none.
    field.options.clear();
    if (auto it = chosen.find(field.key); it != chosen.end()) {
      for (const auto& choice : it->second) field.options.push_back({choice.value, choice.label});
    }
  }
  auto split = setup::split_setup(form, values);
  // Details come only from chosen lists, so an error or an empty map ends the work here.
  if (!split || chosen.empty()) return split;
  auto& config = split->first;
  for (const auto& field : form) {
    if (!field.options_from) continue;
    auto list = chosen.find(field.key);
    if (list == chosen.end() || !config.is_object()) continue;
    auto value = config.find(field.key);
    if (value == config.end() || !value->is_string()) continue;
    const auto& entered = value->get_ref<const std::string&>();
    for (const auto& choice : list->second) {
      if (choice.value != entered) continue;
      // Details are written after the split, so they don't pass through split_setup. If the
      // entered value is "42" and its choice carries {"currency": "EUR"}, the config gains
      // currency EUR, replacing any value already under that key.
      if (choice.details && choice.details->is_object()) {
        // operator[] on an ordered object replaces a key in place and
        // appends a new one, which is the order the settings keep.
        for (const auto& [key, detail] : choice.details->items()) config[key] = detail;
      }
      // The first matching choice wins. Stopping is also needed because appending a key can move
      // the config's storage, after which `entered` may no longer be read.
      break;
    }
  }
  return split;
}

}  // namespace tarvo_ingest::catalog
