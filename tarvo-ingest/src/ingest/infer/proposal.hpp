// ingest/infer/proposal.hpp: a table schema inferred from the rows a connector
// run produced while it is set up: one shape per field, widened as rows
// arrive, then merged into the stream's schema text.
//
//   infer::Proposal p;
//   p.observe(row);                                        // once per row
//   auto [text, added] = p.merge_into_existing(stored);    // new fields appended, old ones kept
//   auto quality = p.suggest_quality(unique_keys);         // keys, required columns, freshness column
//
// Shapes only widen: nulls give way to anything, integers to floats,
// timestamps to strings, two different scalars to a string, and anything
// that has no single shape becomes JSON. A schema written here is the
// BigQuery field-list form of the connector layer.
//
// Plain values: a proposal belongs to one thread at a time (the inference
// sink keeps its proposals behind a lock).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::infer {

struct Shape {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, Timestamp, String, Json, Record, Repeated };

  Kind kind = Kind::Null;
  // A Record's fields, in first-seen order.
  std::vector<std::pair<std::string, Shape>> fields;
  // A Repeated shape's element (one entry, never itself Repeated).
  std::vector<Shape> element;

  static Shape of(const nlohmann::ordered_json& value);
  static Shape repeated(Shape element);
  // The widening of two shapes.
  static Shape join(const Shape& a, const Shape& b);

  // "STRING", "BOOLEAN", "INTEGER", "FLOAT", "TIMESTAMP", "JSON", "RECORD"
  // ("JSON" for a record without fields); a Repeated shape its element's.
  std::string_view type_text() const;
  // "REPEATED" for a Repeated shape, else "NULLABLE".
  std::string_view mode() const;

  // Records are equal when they hold the same fields with equal shapes, in
  // whatever order.
  friend bool operator==(const Shape& a, const Shape& b);
};

// A field `merge_into_existing` appended.
struct AddedField {
  std::string name;
  std::string type;

  friend bool operator==(const AddedField&, const AddedField&) = default;
};

struct QualitySuggestion {
  std::vector<std::string> key_columns;
  std::vector<std::string> required_columns;
  std::string freshness_column;

  friend bool operator==(const QualitySuggestion&, const QualitySuggestion&) = default;
};

struct Proposal {
  std::vector<std::pair<std::string, Shape>> fields;  // in first-seen order
  std::uint64_t rows = 0;

  // Folds one row (a JSON object; anything else counts as a row without
  // fields) into the proposal.
  void observe(const nlohmann::ordered_json& row);
  const Shape* field(std::string_view name) const;

  // The stream's schema text with every field it lacks appended (and
  // "extracted_at" when it has none), written as indented JSON with a final
  // line feed; existing fields stay as they are. A text that is not a JSON
  // array counts as an empty schema.
  std::pair<std::string, std::vector<AddedField>> merge_into_existing(std::optional<std::string_view> existing) const;
  // Given keys: both the key and the required columns. Without: "id" as the
  // key when there is such a field. The freshness column is the first known
  // time name present, else the first timestamp-shaped field, else
  // "extracted_at".
  QualitySuggestion suggest_quality(const std::vector<std::string>& keys) const;
};

// The schema field object of a shape: name, type, mode, and fields for a
// record that has some.
nlohmann::ordered_json field_object(std::string_view name, const Shape& shape);

}  // namespace tarvo_ingest::infer
