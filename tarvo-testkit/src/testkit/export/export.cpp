#include "testkit/export/export.hpp"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "testkit/download_path.hpp"
#include "testkit/graphql/graphql.hpp"
#include "testkit/records/values.hpp"

namespace tarvo_testkit::export_ {

namespace {

using OJson = nlohmann::ordered_json;

}  // namespace

std::string csv_cell(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 + 16: a gzip wrapper; zlib writes no name, comment or time in it.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

OJson start(const records::Templates& env, const records::Records& records, std::vector<Export>& exports,
            calls::Call& call, const sheet::ExportSpec& block) {
  auto rows = records.get(block.fixture);
  std::string text;
  for (std::size_t i = 0; i < block.columns.size(); ++i) {
    if (i) text += ',';
    text += block.columns[i];
  }
  text += '\n';
  call.served.clear();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < block.columns.size(); ++i) {
      if (i) text += ',';
      auto member = row.is_object() ? row.find(block.columns[i]) : row.end();
      text += csv_cell(row.is_object() && member != row.end() ? graphql::value_text(*member) : std::string());
    }
    text += '\n';
    auto id = row.is_object() ? row.find("id") : row.end();
    call.served.push_back(row.is_object() && id != row.end() ? graphql::value_text(*id) : std::string());
  }
  exports.push_back(Export{gzip(text), 0});
  std::string url = block.download;
  std::string n = std::to_string(exports.size());
  for (auto at = url.find("{n}"); at != std::string::npos; at = url.find("{n}", at + n.size())) url.replace(at, 3, n);
  if (!block.answer) return nullptr;
  auto answer = records::eval(env, *block.answer, OJson{{"url", url}});
  return answer ? std::move(*answer) : OJson(nullptr);
}

const sheet::ExportSpec* first_export(const sheet::Sheet& sheet) {
  for (const auto& [name, ep] : sheet.endpoints) {
    if (ep.export_) return &*ep.export_;
  }
  return nullptr;
}

std::optional<std::uint64_t> file_number(const sheet::Sheet& sheet, std::string_view path) {
  const auto* first = first_export(sheet);
  return first ? download_number(first->download, path) : std::nullopt;
}

}  // namespace tarvo_testkit::export_
