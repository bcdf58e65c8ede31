#include "ingest/manifest/yaml_node.hpp"

#include <algorithm>
#include <vector>

#include "yaml/node.hpp"
#include "yaml/reader.hpp"

namespace tarvo_ingest::manifest {
namespace {

// Turns YAML marks (characters from 1) into decode marks (bytes from 0).
// Every 64th character of each line has its byte offset noted, so a mark
// walks at most 63 characters however long its line is.
class Columns {
 public:
  explicit Columns(std::string_view text) : text_(text) {
    std::size_t i = 0;
    for (;;) {
      lines_.push_back(Line{i, checkpoints_.size()});
      std::size_t chars = 0;
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') {
        if (chars % kStride == 0) checkpoints_.push_back(i);
        ++chars;
        i = next_char(i);
      }
      if (i >= text.size()) break;
      // Line breaks are LF, CRLF or a lone CR, as the reader counts them.
      i += text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    }
    lines_.push_back(Line{text.size(), checkpoints_.size()});
  }

  decode::Mark mark(yaml::Mark m) const {
    if (m.line == 0) return {};
    decode::Mark out{m.line, m.column > 0 ? m.column - 1 : 0};
    if (m.line >= lines_.size()) return out;
    const Line& line = lines_[m.line - 1];
    std::size_t skip = m.column > 0 ? m.column - 1 : 0;
    std::size_t marks = lines_[m.line].first_checkpoint - line.first_checkpoint;
    std::size_t pos = line.start;
    if (marks > 0) {
      std::size_t k = std::min(skip / kStride, marks - 1);
      pos = checkpoints_[line.first_checkpoint + k];
      skip -= k * kStride;
    }
    for (; skip > 0 && pos < text_.size() && text_[pos] != '\n' && text_[pos] != '\r'; --skip) pos = next_char(pos);
    out.column = static_cast<std::uint32_t>(pos - line.start);
    return out;
  }

 private:
  static constexpr std::size_t kStride = 64;
  struct Line {
    std::size_t start;             // byte offset of the line's first character
    std::size_t first_checkpoint;  // index of its first entry in checkpoints_
  };

  // One character on: its first byte, then any continuation bytes.
  std::size_t next_char(std::size_t i) const {
    ++i;
    while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
    return i;
  }

  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<std::size_t> checkpoints_;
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
  n.start = cols.mark(y.mark);
  return n;
}

}  // namespace

decode::Node to_decode_node(const yaml::Node& node, std::string_view text) { return convert(node, Columns(text)); }

std::expected<decode::Node, errs::Error> read_tree(std::string_view text) {
  auto doc = yaml::read(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return to_decode_node(*doc, text);
}

}  // namespace tarvo_ingest::manifest
