/*
 * Turns YAML text into the tree the decoders read, carrying values over and rewriting positions.
 * read_tree parses the text, then to_decode_node indexes its line starts once and convert walks
 * the nodes recursively, asking Columns for every mark. The text must be the one the nodes came
 * from, since marks are resolved against its lines.
 */
#include "ingest/manifest/yaml_node.hpp"

#include <vector>

#include "yaml/node.hpp"
#include "yaml/reader.hpp"

namespace tarvo_ingest::manifest {
namespace {

// Turns YAML marks (characters from 1) into decode marks (bytes from 0).
class Columns {
 public:
  explicit Columns(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Line breaks are LF, CRLF or a lone CR, as the reader counts them.
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
        starts_.push_back(i + 1);
    }
  }

  decode::Mark mark(yaml::Mark m) const {
    if (m.line == 0) return {};
    decode::Mark out{m.line, m.column > 0 ? m.column - 1 : 0};
    if (m.line > starts_.size()) return out;
    std::size_t pos = starts_[m.line - 1];
    std::size_t bytes = 0;
    // Steps over column - 1 characters and counts their bytes. In "é: x" the x is at column 4, and
    // the three characters before it take 2 + 1 + 1 bytes, so the result is 4. A mark beyond the
    // line's end stops at the break.
    for (std::uint32_t chars = 1; chars < m.column && pos + bytes < text_.size(); ++chars) {
      char c = text_[pos + bytes];
      if (c == '\n' || c == '\r') break;
      ++bytes;
      // Skip the continuation bytes of a multi-byte character.
      while (pos + bytes < text_.size() && (static_cast<unsigned char>(text_[pos + bytes]) & 0xC0) == 0x80) ++bytes;
    }
    out.column = static_cast<std::uint32_t>(bytes);
    return out;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

decode::Node convert(const yaml::Node& y, const Columns& cols) {
  decode::Node n;
  switch (y.kind) {
    case yaml::Kind::Null:
      n = decode::Node::null();
      break;
    case yaml::Kind::Bool:
      n = decode::Node::boolean_value(y.boolean);
      break;
    case yaml::Kind::Int:
      if (y.negative)
        n = decode::Node::integer(*y.as_i64());
      else
        n = decode::Node::unsigned_integer(y.magnitude);
      break;
    case yaml::Kind::Float:
      n = decode::Node::floating(y.real);
      break;
    case yaml::Kind::String:
      n = decode::Node::string(y.text);
      break;
    case yaml::Kind::Sequence:
      n = decode::Node::sequence();
      n.reserve(y.items.size());
      for (const auto& item : y.items) n.push_back(convert(item, cols));
      break;
    case yaml::Kind::Mapping:
      n = decode::Node::mapping();
      n.reserve(y.entries.size());
      for (const auto& e : y.entries) {
        decode::Entry entry;
        entry.key = e.key.text;
        entry.key_start = cols.mark(e.key.mark);
        entry.value = convert(e.value, cols);
        n.add(std::move(entry));
      }
      break;
  }
  // Set after the switch because each case replaces `n` as a whole and would discard an earlier
  // mark.
  n.start = cols.mark(y.mark);
  return n;
}

}  // namespace

// The temporary Columns lives until the full expression ends, so it outlasts the whole recursion.
decode::Node to_decode_node(const yaml::Node& node, std::string_view text) { return convert(node, Columns(text)); }

std::expected<decode::Node, errs::Error> read_tree(std::string_view text) {
  auto doc = yaml::read(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return to_decode_node(*doc, text);
}

}  // namespace tarvo_ingest::manifest
