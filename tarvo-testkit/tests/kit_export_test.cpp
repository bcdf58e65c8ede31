// Export jobs over HTTP: the start answer, the gzip CSV file, the attempts
// that find it not ready, and a download that carries the provider's key.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "kit_http.hpp"
#include "testkit/export/export.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: exporta
docs: https://docs.exporta.test
hosts: [api.exporta.test]
auth: {query: api_key, refused: {status: 401, message: "bad key"}}
errors: {body: {message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  start:
    post: /v1/exports
    docs: d
    export:
      fixture: contacts
      columns: [id, name, "a,b", meta, missing]
      download: https://files.exporta.test/exports/{n}.csv.gz
      answer: {status: started, url: "{{ url }}"}
      not_ready: 2
  start_empty:
    post: /v1/exports/empty
    docs: d
    export: {fixture: nothing, columns: [id], download: "https://other.test/x/{n}", answer: "{{ nope( }}"}
)";

const kit_http::Fixtures kContacts{{"contacts", Json::parse(R"([
  {"id": "c1", "name": "Ann \"the\" Admin, Jr", "a,b": 12, "meta": {"k": "v"}},
  {"id": 7, "name": "line\nbreak"},
  {"name": "no id"}
])")}};

std::string gunzip(const std::string& bytes) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(KitExportTest, StartThenDownloadWhenReady) {
  Kit kit(kSheet, kContacts);
  const std::string key = "?api_key=" + kit.key();
  auto started = kit.send("/v1/exports" + key, {}, "POST");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"status":"started","url":"https://files.exporta.test/exports/1.csv.gz"})");
  EXPECT_EQ(kit.calls()[0]["served"], (Json{"c1", "7", ""}));

  struct Attempt {
    std::string target;
    long status;
  };
  // A download with the key is a violation and uses up no attempt.
  const std::vector<Attempt> attempts{{"/exports/1.csv.gz", 404}, {"/exports/1.csv.gz" + key, 422},
                                      {"/exports/1.csv.gz", 404}, {"/exports/+1.csv.gz", 200},
                                      {"/exports/1.csv.gz", 200}, {"/exports/3.csv.gz", 404}};
  std::string file;
  for (const auto& a : attempts) {
    auto got = kit.send(a.target);
    EXPECT_EQ(got.status, a.status) << a.target;
    EXPECT_EQ(got.header("content-type"), "application/gzip") << a.target;
    if (a.status == 404) {
      EXPECT_EQ(got.body, "NoSuchKey");
    }
    if (a.status == 422) {
      EXPECT_EQ(got.body, "an export file is downloaded without the provider's key");
    }
    if (a.status == 200) file = got.body;
  }
  EXPECT_EQ(gunzip(file),
            "id,name,a,b,meta,missing\n"
            "c1,\"Ann \"\"the\"\" Admin, Jr\",12,\"{\"\"k\"\":\"\"v\"\"}\",\n"
            "7,\"line\nbreak\",,,\n"
            ",no id,,,\n");
  // gzip without a time or a name: flags 0, time 0.
  EXPECT_EQ(file.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  Json calls = kit.calls();
  EXPECT_EQ(calls[2]["endpoint"], "export_file");
  EXPECT_EQ(calls[2]["violation"], "an export file is downloaded without the provider's key");
  EXPECT_EQ(kit.violations(),
            (Json{"call 3: GET /exports/1.csv.gz: an export file is downloaded without the provider's key"}));

  // A second export endpoint numbers on and is fetched through the first one's template.
  EXPECT_EQ(kit.send("/v1/exports/empty" + key, {}, "POST").body, "null");
  for (long status : {404L, 404L, 200L}) EXPECT_EQ(kit.send("/exports/2.csv.gz").status, status);
  EXPECT_EQ(gunzip(kit.send("/exports/2.csv.gz").body), "id\n");
  EXPECT_EQ(kit.send("/x/2" + key).status, 422);
  EXPECT_EQ(kit.send("/x/2" + key).json(), (Json{{"message", "exporta has no endpoint for GET /x/2"}}));
}

TEST(KitExportTest, CsvCells) {
  using tarvo_testkit::export_::csv_cell;
  EXPECT_EQ(csv_cell("plain"), "plain");
  EXPECT_EQ(csv_cell(""), "");
  EXPECT_EQ(csv_cell("a\rb"), "\"a\rb\"");
  EXPECT_EQ(csv_cell("say \"x\""), "\"say \"\"x\"\"\"");
}

}  // namespace
