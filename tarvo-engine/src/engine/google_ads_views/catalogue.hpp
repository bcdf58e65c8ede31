// engine/google_ads_views/catalogue.hpp: the built-in catalogue of Google Ads
// object list views (folders, statistics, views with their columns), read once
// per process from the embedded views.json, and its JSON writing.
//
//   const Catalogue& all = google_ads_views::catalogue();   // empty when the text does not read
//   auto read = google_ads_views::read_catalogue(text);      // expected<Catalogue, std::string>
//   google_ads_views::write(w, all.views.front());
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/google_ads_views/source.hpp"

namespace decode {
class JsonWriter;
}

namespace tarvo_engine::google_ads_views {

struct Titles {
  std::string en;
  std::optional<std::string> en_AU;
};

struct Folder {
  std::string id;
  Titles titles;
  std::uint32_t order = 0;
};

struct Statistic {
  std::string id;
  Titles titles;
};

struct Reference {
  std::string field;     // the row's field holding a resource name
  std::string resource;  // the type that name belongs to
};

struct Blank {
  std::optional<std::string> when;  // a field of the row that must hold a value
  Titles titles;
};

enum class ColumnDisplay : std::uint8_t { Icon };
enum class ColumnFormat : std::uint8_t { Percent };

struct Column {
  std::string id;  // computed when read, whatever the text says
  Titles titles;
  std::optional<std::string> path;
  std::vector<std::string> paths;
  std::vector<std::string> join;
  std::optional<std::string> lineage;
  std::optional<Reference> reference;
  std::optional<std::uint64_t> index;
  std::optional<std::string> key;
  std::optional<std::string> detail;
  std::map<std::string, Titles> values;
  std::optional<ColumnDisplay> display;
  std::optional<ColumnFormat> format;
  std::optional<std::string> edited;
  std::vector<Blank> blank;
  std::map<std::string, Titles> scope;
};

struct View {
  std::string id;
  Titles titles;
  std::optional<std::string> folder;
  std::uint32_t order = 0;
  std::vector<Source> sources;
  std::vector<Column> columns;
  std::vector<std::string> add;
  bool statistics = false;
};

struct Catalogue {
  std::vector<Folder> folders;
  std::vector<Statistic> statistics;
  std::vector<View> views;
};

const decode::Struct<Titles>& decode_shape(decode::Tag<Titles>);
const decode::Struct<Folder>& decode_shape(decode::Tag<Folder>);
const decode::Struct<Statistic>& decode_shape(decode::Tag<Statistic>);
const decode::Struct<Reference>& decode_shape(decode::Tag<Reference>);
const decode::Struct<Blank>& decode_shape(decode::Tag<Blank>);
const decode::Enum<ColumnDisplay>& decode_shape(decode::Tag<ColumnDisplay>);
const decode::Enum<ColumnFormat>& decode_shape(decode::Tag<ColumnFormat>);
const decode::Struct<Column>& decode_shape(decode::Tag<Column>);
const decode::Struct<View>& decode_shape(decode::Tag<View>);
const decode::Struct<Catalogue>& decode_shape(decode::Tag<Catalogue>);

// The key the app knows a column by within its view.
std::string column_key(const Column& column);

// A catalogue text read strictly, its statistics checked and its column keys
// computed; the error is the whole sentence, contexts first.
std::expected<Catalogue, std::string> read_catalogue(std::string_view text);

// The embedded text read as above; logs and gives an empty catalogue when it
// does not read.
Catalogue load();

// The process-wide catalogue, loaded on first use and never changed.
const Catalogue& catalogue();

// The embedded views.json text.
std::string_view embedded_text();

void write(decode::JsonWriter& w, const Titles& titles);
void write(decode::JsonWriter& w, const Folder& folder);
void write(decode::JsonWriter& w, const Statistic& statistic);
void write(decode::JsonWriter& w, const Source& source);
void write(decode::JsonWriter& w, const Column& column);
void write(decode::JsonWriter& w, const View& view);

}  // namespace tarvo_engine::google_ads_views
