// The report file: "report.csv" laid out like a reporting service's
// download, in a zip archive written here byte by byte so that nothing of
// the clock or the time zone reaches it.
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "testkit/records/values.hpp"
#include "testkit/report_job/report_job.hpp"

namespace tarvo_testkit::report_job {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kEntryName = "report.csv";
// 1980-01-01 00:00:00, the first time a zip entry can carry.
constexpr std::uint16_t kDosDate = 0x0021;
constexpr std::uint16_t kDosTime = 0;
// Made on Unix (3), format version 2.0; a regular file, rw-r--r--.
constexpr std::uint16_t kMadeBy = 3 << 8 | 20;
constexpr std::uint16_t kNeeded = 20;
constexpr std::uint32_t kUnixMode = 0100644;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// Raw deflate (no zlib or gzip wrapper) at level 6, in memory.
std::string deflate_raw(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zip_of(std::string_view text) {
  std::string data = deflate_raw(text);
  auto crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  auto header = [&](std::string& out, bool central) {
    put32(out, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(out, kMadeBy);
    put16(out, kNeeded);
    put16(out, 0);  // no flags: sizes are in the header, no data descriptor
    put16(out, 8);  // deflate
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(text.size()));
    put16(out, static_cast<std::uint16_t>(kEntryName.size()));
    put16(out, 0);  // no extra fields
    if (central) {
      put16(out, 0);  // no comment
      put16(out, 0);  // disk 0
      put16(out, 0);  // internal attributes
      put32(out, kUnixMode << 16);
      put32(out, 0);  // the local header's offset
    }
    out += kEntryName;
  };
  std::string out;
  header(out, false);
  out += data;
  auto directory_at = static_cast<std::uint32_t>(out.size());
  header(out, true);
  auto directory_size = static_cast<std::uint32_t>(out.size() - directory_at);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, directory_size);
  put32(out, directory_at);
  put16(out, 0);  // no archive comment
  return out;
}

}  // namespace

std::string value_text(const OJson& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string csv_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string report_zip(const std::vector<OJson>& rows, std::string_view kind, const sheet::ReportJobSpec& block,
                       const records::Templates& env, const std::vector<std::string>& columns) {
  std::string csv = "\xEF\xBB\xBF";
  OJson vars{{"rows", rows.size()}, {"kind", std::string(kind)}};
  for (const auto& line : block.header) {
    csv += csv_quote(records::render_template(env, line, vars).value_or(std::string()));
    csv += kCrlf;
  }
  if (!block.header.empty()) csv += kCrlf;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) csv += ',';
    csv += csv_quote(columns[i]);
  }
  csv += kCrlf;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) csv += ',';
      auto member = row.is_object() ? row.find(columns[i]) : row.end();
      csv += csv_quote(row.is_object() && member != row.end() ? value_text(*member) : std::string());
    }
    csv += kCrlf;
  }
  if (block.footer) {
    csv += kCrlf;
    csv += csv_quote(*block.footer);
    csv += kCrlf;
  }
  return zip_of(csv);
}

std::string report_gzip_json(const std::vector<OJson>& rows, const std::vector<std::string>& columns) {
  OJson list = OJson::array();
  for (const auto& row : rows) {
    OJson cut = OJson::object();
    for (const auto& c : columns) {
      if (row.is_object() && row.contains(c)) cut[c] = row[c];
    }
    list.push_back(std::move(cut));
  }
  std::string text = list.dump(-1, ' ', false, OJson::error_handler_t::replace);
  z_stream z{};
  // 16 + 15: a gzip wrapper around a full window.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tarvo_testkit::report_job
