// The walk is kept in a file of its own: inside the program's file the
// compiler stops inlining the parser's small readers, which costs a call per
// entry of every record.
#include "ingest/manifest/columns/places.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarvo_ingest::columns {

namespace {

template <class Word>
Word load_word(const char* at) {
  Word w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// Keys are short: compared a word or two at a time, the second overlapping
// the first so that neither text is read past its end, rather than byte by
// byte or by a call per key.
bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) {
    return ((load_word<std::uint64_t>(x) ^ load_word<std::uint64_t>(y)) |
            (load_word<std::uint64_t>(x + n - 8) ^ load_word<std::uint64_t>(y + n - 8))) == 0;
  }
  if (n >= 4) {
    return ((load_word<std::uint32_t>(x) ^ load_word<std::uint32_t>(y)) |
            (load_word<std::uint32_t>(x + n - 4) ^ load_word<std::uint32_t>(y + n - 4))) == 0;
  }
  if (n >= 2) {
    return ((load_word<std::uint16_t>(x) ^ load_word<std::uint16_t>(y)) |
            (load_word<std::uint16_t>(x + n - 2) ^ load_word<std::uint16_t>(y + n - 2))) == 0;
  }
  return n == 0 || x[0] == y[0];
}

}  // namespace

std::optional<std::uint64_t> list_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
  if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return n;
}

FoundPlaces::FoundPlaces(std::size_t columns) {
  if (columns > kInline) {
    heap_ = std::make_unique<simdjson::dom::element[]>(columns);
    heap_found_ = std::make_unique<bool[]>(columns);
    at_ = heap_.get();
    found_ = heap_found_.get();
  } else {
    at_ = inline_.at;
    found_ = inline_found_.data();
    std::fill_n(found_, columns, false);
  }
}

void FoundPlaces::put_cells(std::span<Cell> cells, RowBatch& batch, SetWhole whole) const {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (!found_[c]) continue;
    const simdjson::dom::element e = at_[c];
    Cell& cell = cells[c];
    switch (e.type()) {
      case simdjson::dom::element_type::STRING:
        batch.set_text(cell, e.get_string().value_unsafe());
        break;
      case simdjson::dom::element_type::INT64:
        cell.set_int(e.get_int64().value_unsafe());
        break;
      case simdjson::dom::element_type::UINT64:
        cell.set_uint(e.get_uint64().value_unsafe());
        break;
      case simdjson::dom::element_type::DOUBLE:
        cell.set_double(e.get_double().value_unsafe());
        break;
      case simdjson::dom::element_type::BOOL:
        cell.set_bool(e.get_bool().value_unsafe());
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        break;
      case simdjson::dom::element_type::ARRAY:
      case simdjson::dom::element_type::OBJECT:
        whole(cell, e, batch);
        break;
    }
  }
}

// The paths gathered as a tree of segments, then laid out level by level.
struct Places::Tree {
  std::string segment;
  std::vector<std::uint32_t> ends;
  std::vector<Tree> next;
};

std::shared_ptr<const Places> Places::plan(std::span<const std::vector<std::string>> paths) {
  Tree root;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Tree* node = &root;
    for (const auto& segment : paths[i]) {
      auto it = std::find_if(node->next.begin(), node->next.end(), [&](const Tree& n) { return n.segment == segment; });
      if (it == node->next.end()) {
        node->next.push_back(Tree{.segment = segment});
        it = node->next.end() - 1;
      }
      node = &*it;
    }
    node->ends.push_back(static_cast<std::uint32_t>(i));
  }
  std::shared_ptr<Places> places(new Places());
  places->lay_out(root, places->root_);
  return places;
}

void Places::lay_out(const Tree& node, Step& step) {
  step.first_end = static_cast<std::uint32_t>(ends_.size());
  step.end_count = static_cast<std::uint32_t>(node.ends.size());
  ends_.insert(ends_.end(), node.ends.begin(), node.ends.end());
  if (node.next.empty()) return;
  const auto level = static_cast<std::uint32_t>(levels_.size());
  const auto first = static_cast<std::uint32_t>(steps_.size());
  step.below = level;
  std::uint32_t deeper = 0;
  for (const auto& child : node.next) {
    keys_.push_back(child.segment);
    Step s{.key = keys_.back(), .index = list_index(child.segment).value_or(~std::uint64_t(0))};
    if (!child.next.empty()) s.slot = deeper++;
    steps_.push_back(s);
  }
  levels_.push_back(Level{.first = first, .count = static_cast<std::uint32_t>(node.next.size()), .deeper = deeper});
  // The steps grow below this level: each is laid out apart, then put back.
  for (std::size_t k = 0; k < node.next.size(); ++k) {
    Step laid = steps_[first + k];
    lay_out(node.next[k], laid);
    steps_[first + k] = laid;
  }
}

void Places::find(simdjson::dom::element record, FoundPlaces& found) const { walk_step(root_, record, found); }

void Places::walk_step(const Step& step, simdjson::dom::element at, FoundPlaces& found) const {
  for (std::uint32_t e = 0; e < step.end_count; ++e) found.set(ends_[step.first_end + e], at);
  if (step.below != kNone) walk_level(levels_[step.below], at, found);
}

void Places::walk_level(const Level& level, simdjson::dom::element at, FoundPlaces& found) const {
  const Step* const steps = steps_.data() + level.first;
  const std::size_t wanted = level.count;
  if (at.type() == simdjson::dom::element_type::OBJECT) {
    // The objects and lists to go into are entered once the walk found
    // their last entry; the other places are found as their entries come.
    const std::size_t deeper = level.deeper;
    std::array<simdjson::dom::element, 4> inline_hits;
    std::array<bool, 4> inline_hit{};
    std::unique_ptr<simdjson::dom::element[]> heap_hits;
    std::unique_ptr<bool[]> heap_hit;
    simdjson::dom::element* hits = inline_hits.data();
    bool* hit = inline_hit.data();
    if (deeper > inline_hits.size()) {
      heap_hits = std::make_unique<simdjson::dom::element[]>(deeper);
      heap_hit = std::make_unique<bool[]>(deeper);
      hits = heap_hits.get();
      hit = heap_hit.get();
    }
    simdjson::dom::object fields = at.get_object().value_unsafe();
    // Records mostly hold their keys in the columns' order: the search for
    // an entry's place starts after the place of the entry before it.
    std::size_t from = 0;
    for (auto field = fields.begin(), end = fields.end(); field != end; ++field) {
      const std::string_view key = field.key();
      for (std::size_t tried = 0, k = from; tried < wanted; ++tried) {
        const Step& step = steps[k];
        if (++k == wanted) k = 0;
        if (!same_key(step.key, key)) continue;
        from = k;
        const simdjson::dom::element value = field.value();
        for (std::uint32_t e = 0; e < step.end_count; ++e) found.set(ends_[step.first_end + e], value);
        if (step.below != kNone) {
          hits[step.slot] = value;
          hit[step.slot] = true;
        }
        break;
      }
    }
    if (deeper == 0) return;
    for (std::size_t k = 0; k < wanted; ++k) {
      const Step& step = steps[k];
      if (step.below != kNone && hit[step.slot]) walk_level(levels_[step.below], hits[step.slot], found);
    }
  } else if (at.type() == simdjson::dom::element_type::ARRAY) {
    simdjson::dom::array items = at.get_array().value_unsafe();
    const std::size_t size = items.size();
    for (std::size_t k = 0; k < wanted; ++k) {
      const Step& step = steps[k];
      if (step.index < size) walk_step(step, items.at(std::size_t(step.index)).value_unsafe(), found);
    }
  }
}

}  // namespace tarvo_ingest::columns
