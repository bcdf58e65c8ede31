// Report jobs of the fake provider over HTTP: submit, poll and the zip
// download, the refusals of each, and the report file's bytes, which stay
// the same whatever the time zone.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>
#include <zlib.h>

#include "kit_http.hpp"
#include "testkit/report_job/report_job.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;
using namespace tarvo_testkit;

constexpr const char* kSheet = R"(
provider: adsy
docs: https://docs.adsy.test
hosts: [api.adsy.test]
auth: {refused: {status: 401, message: "bad token"}}
errors: {body: {message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  submit:
    post: /v1/reports
    docs: https://docs.adsy.test/submit
    report_job:
      kind: report.type
      fixtures: {CAMPAIGN: campaign_days}
      columns: report.columns
      start: {year: range.from.y, month: range.from.m, day: range.from.d}
      end: {year: range.to.y, month: range.to.m, day: range.to.d}
      day: date
      answer: {reportRequestId: "{{ id }}"}
      download: https://files.adsy.test/reports/{n}.zip
      header: ["Report: {{ kind }}", "Rows: {{ rows }}", "{{ broken( }}"]
      footer: "Total {{ rows }}"
  status:
    post: /v1/reports/status
    docs: https://docs.adsy.test/status
    report_poll: {id: reportRequestId, answer: {id: "{{ id }}", status: Success, url: "{{ url }}"}}
)";

const kit_http::Fixtures kDays{{"campaign_days", Json::parse(R"([
  {"date": "2024-01-01", "campaign": "c1", "clicks": 3, "note": "say \"hi\""},
  {"date": "2024-01-02T22:00:00-05:00", "campaign": "c2", "clicks": 1.5, "note": "a\nb"},
  {"date": "2024-01-03", "campaign": null, "extra": {"a": [1, "x"]}},
  {"campaign": "undated"}
])")}};

Json submit_body(Json type, std::vector<int> from, std::vector<int> to, Json columns = {"date", "clicks"}) {
  return {{"report", {{"type", std::move(type)}, {"columns", std::move(columns)}}},
          {"range",
           {{"from", {{"y", from[0]}, {"m", from[1]}, {"d", from[2]}}},
            {"to", {{"y", to[0]}, {"m", to[1]}, {"d", to[2]}}}}}};
}

// The one entry of a zip archive, read with libzip.
std::string unzip(const std::string& bytes, std::string* name = nullptr) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_CHECKCONS, &error) : nullptr;
  std::string out;
  if (archive && zip_get_num_entries(archive, 0) == 1) {
    if (name) *name = zip_get_name(archive, 0, 0);
    zip_file_t* file = zip_fopen_index(archive, 0, 0);
    char buf[4096];
    for (zip_int64_t n; file && (n = zip_fread(file, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    if (file) zip_fclose(file);
  } else {
    ADD_FAILURE() << "not a zip of one entry: " << zip_error_strerror(&error);
  }
  if (archive) {
    zip_close(archive);
  } else if (source) {
    zip_source_free(source);
  }
  zip_error_fini(&error);
  return out;
}

TEST(KitReportJobTest, SubmitPollAndDownloadTheZip) {
  Kit kit(kSheet, kDays);
  auto submitted = kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 2},
                                                            {"date", "campaign", "clicks", "note", "missing", "date"}));
  EXPECT_EQ(submitted.status, 200);
  EXPECT_EQ(submitted.json(), (Json{{"reportRequestId", "kit-report-1"}}));
  // A time stamp compares by its date, whatever its offset, and is served whole.
  EXPECT_EQ(kit.calls()[0]["served"], (Json{"CAMPAIGN:2024-01-01:0", "CAMPAIGN:2024-01-02T22:00:00-05:00:1"}));
  EXPECT_EQ(kit.calls()[0]["range"], nullptr);

  auto polled = kit.post_json("/v1/reports/status", {{"reportRequestId", "kit-report-+1"}});
  EXPECT_EQ(polled.json(),
            (Json{{"id", "kit-report-+1"}, {"status", "Success"}, {"url", "https://files.adsy.test/reports/1.zip"}}));

  auto file = kit.send("/reports/1.zip");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("content-type"), "application/zip");
  std::string name;
  EXPECT_EQ(unzip(file.body, &name),
            "\xEF\xBB\xBF\"Report: CAMPAIGN\"\r\n\"Rows: 2\"\r\n\"\"\r\n\r\n"
            "\"date\",\"campaign\",\"clicks\",\"note\",\"missing\",\"date\"\r\n"
            "\"2024-01-01\",\"c1\",\"3\",\"say \"\"hi\"\"\",\"\",\"2024-01-01\"\r\n"
            "\"2024-01-02T22:00:00-05:00\",\"c2\",\"1.5\",\"a\nb\",\"\",\"2024-01-02T22:00:00-05:00\"\r\n"
            "\r\n\"Total {{ rows }}\"\r\n");
  EXPECT_EQ(name, "report.csv");
  EXPECT_TRUE(kit.violations().empty());
  const Json download = kit.calls()[2];
  EXPECT_EQ(download["endpoint"], "report_file");
  EXPECT_EQ(download["status"], 200);
}

TEST(KitReportJobTest, DownloadsThatFindNoFileOrCarryACredential) {
  Kit kit(kSheet, kDays);
  // A range that holds no record makes a job without a file.
  EXPECT_EQ(kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2030, 1, 1}, {2030, 1, 2})).status, 200);
  EXPECT_EQ(kit.post_json("/v1/reports/status", {{"reportRequestId", "kit-report-1"}}).json()["url"], nullptr);
  EXPECT_EQ(kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2024, 1, 3}, {2024, 1, 3})).json(),
            (Json{{"reportRequestId", "kit-report-2"}}));

  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/reports/1.zip", {}, 404, "BlobNotFound"},
      {"/reports/9.zip", {}, 404, "BlobNotFound"},
      {"/reports/2.zip",
       {"Authorization: Bearer " + kit.key()},
       422,
       "a report file is downloaded without the sign-in's token"},
      {"/reports/2.zip",
       {"Authorization: Bearer wrong"},
       422,
       "a report file is downloaded without the sign-in's token"},
  };
  for (const auto& c : cases) {
    auto got = kit.send(c.path, c.headers);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
    EXPECT_EQ(got.header("content-type"), "application/zip") << c.path;
  }
  EXPECT_EQ(kit.violations(),
            (Json{"call 6: GET /reports/2.zip: a report file is downloaded without the sign-in's token",
                  "call 7: GET /reports/2.zip: a report file is downloaded without the sign-in's token"}));
  // Another extension, or job 0, is not a report download: the provider answers it.
  for (const char* path : {"/reports/2.csv", "/reports/0.zip", "/reports/-2.zip"}) {
    EXPECT_EQ(kit.send(path, {"Authorization: Bearer " + kit.key()}).json(),
              (Json{{"message", std::string("adsy has no endpoint for GET ") + path}}));
  }
}

TEST(KitReportJobTest, RefusedSubmitsAndPollsAreViolations) {
  Kit kit(kSheet, kDays);
  Json years_as_text = submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 2});
  years_as_text["range"]["from"]["y"] = "2024";
  Json fraction = submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 2});
  fraction["range"]["to"]["d"] = 1.5;
  Json no_columns = submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 2});
  no_columns["report"]["columns"] = "date";
  struct Case {
    std::string path;
    Json body;
    std::string violation;
  };
  const std::vector<Case> cases{
      {"/v1/reports", {{"report", Json::object()}}, "the submit has no report.type"},
      {"/v1/reports", submit_body("AD", {2024, 1, 1}, {2024, 1, 2}), "AD is not a report kind the sheet knows"},
      {"/v1/reports", no_columns, "the submit has no report.columns list"},
      {"/v1/reports", years_as_text, "the submit has no whole start date"},
      {"/v1/reports", submit_body("CAMPAIGN", {2024, -1, 1}, {2024, 1, 2}), "the submit has no whole start date"},
      {"/v1/reports", fraction, "the submit has no whole end date"},
      {"/v1/reports", submit_body("CAMPAIGN", {2024, 1, 1}, {2023, 12, 31}),
       "the report ends (2023-12-31) before it starts (2024-01-01)"},
      {"/v1/reports/status", {{"id", "kit-report-1"}}, "the poll has no reportRequestId"},
      {"/v1/reports/status", {{"reportRequestId", "kit-report-1"}}, "kit-report-1 is no job the kit started"},
      {"/v1/reports/status", {{"reportRequestId", "kit-report-0"}}, "kit-report-0 is no job the kit started"},
      {"/v1/reports/status", {{"reportRequestId", "kit-report-"}}, "kit-report- is no job the kit started"},
  };
  for (const auto& c : cases) {
    auto got = kit.post_json(c.path, c.body);
    EXPECT_EQ(got.status, 422) << c.violation;
    EXPECT_EQ(got.json(), (Json{{"message", c.violation}}));
  }
  // Month 13 is not checked against the calendar.
  EXPECT_EQ(kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2024, 13, 0}, {2024, 13, 1})).status, 200);
  EXPECT_EQ(kit.post_json("/v1/reports/status", {{"reportRequestId", "kit-report-2"}}).status, 422);
}

// Sets TZ for as long as it lives.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A queued report: each job's first polls say it is not ready, then the
// poll names its file as before; jobs count their polls apart.
TEST(KitReportJobTest, FirstPollsOfEachJobAnswerNotReady) {
  std::string sheet = kSheet;
  const std::string done =
      R"(report_poll: {id: reportRequestId, answer: {id: "{{ id }}", status: Success, url: "{{ url }}"}})";
  sheet.replace(sheet.find(done), done.size(),
                R"(report_poll: {id: reportRequestId, answer: {id: "{{ id }}", status: Success, url: "{{ url }}"},)"
                R"( not_ready: 2, waiting: {id: "{{ id }}", status: Pending, url: ~}})");
  Kit kit(sheet, kDays);
  ASSERT_EQ(kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 1})).status, 200);
  ASSERT_EQ(kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2024, 1, 3}, {2024, 1, 3})).status, 200);
  auto status = [&](const char* id) { return kit.post_json("/v1/reports/status", {{"reportRequestId", id}}).json(); };
  EXPECT_EQ(status("kit-report-1"), (Json{{"id", "kit-report-1"}, {"status", "Pending"}, {"url", nullptr}}));
  EXPECT_EQ(status("kit-report-1")["status"], "Pending");
  EXPECT_EQ(status("kit-report-2")["status"], "Pending");
  EXPECT_EQ(status("kit-report-1"),
            (Json{{"id", "kit-report-1"}, {"status", "Success"}, {"url", "https://files.adsy.test/reports/1.zip"}}));
  EXPECT_EQ(status("kit-report-2")["status"], "Pending");
  EXPECT_EQ(status("kit-report-2")["status"], "Success");
  EXPECT_TRUE(kit.violations().empty());
}

// A queued report's file is not there before a poll said the job is ready:
// a connector that downloads at once, or after a poll that said it was still
// pending, gets the storage's 404, and the same file once a poll named it.
TEST(KitReportJobTest, AQueuedReportsFileWaitsForThePollThatSaysItIsReady) {
  std::string sheet = kSheet;
  const std::string done =
      R"(report_poll: {id: reportRequestId, answer: {id: "{{ id }}", status: Success, url: "{{ url }}"}})";
  sheet.replace(sheet.find(done), done.size(),
                R"(report_poll: {id: reportRequestId, answer: {id: "{{ id }}", status: Success, url: "{{ url }}"},)"
                R"( not_ready: 1, waiting: {id: "{{ id }}", status: Pending, url: ~}})");
  Kit kit(sheet, kDays);
  ASSERT_EQ(kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 1})).status, 200);
  auto status = [&] { return kit.post_json("/v1/reports/status", {{"reportRequestId", "kit-report-1"}}).json(); };
  struct Step {
    const char* poll_says;  // nullptr: no poll before this download
    long download_status;
  };
  const std::vector<Step> steps{{nullptr, 404}, {"Pending", 404}, {"Success", 200}, {nullptr, 200}};
  for (const auto& step : steps) {
    if (step.poll_says) {
      EXPECT_EQ(status()["status"], step.poll_says);
    }
    auto file = kit.send("/reports/1.zip");
    EXPECT_EQ(file.status, step.download_status) << (step.poll_says ? step.poll_says : "no poll");
    EXPECT_EQ(file.header("content-type"), "application/zip");
    if (step.download_status == 404) {
      EXPECT_EQ(file.body, "BlobNotFound");
    } else {
      EXPECT_EQ(unzip(file.body).substr(0, 3), "\xEF\xBB\xBF");
    }
  }
  EXPECT_TRUE(kit.violations().empty());
}

// A report scoped to accounts holds only their records; a submit without
// the scope's list is refused.
TEST(KitReportJobTest, AScopedReportHoldsOnlyTheNamedAccounts) {
  std::string sheet = kSheet;
  const std::string day = "      day: date\n";
  sheet.replace(sheet.find(day), day.size(), day + "      scope: {ids: report.accounts, field: campaign}\n");
  Kit kit(sheet, kDays);
  auto body = submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 3});
  body["report"]["accounts"] = Json{"c2", 7};
  EXPECT_EQ(kit.post_json("/v1/reports", body).status, 200);
  EXPECT_EQ(kit.calls()[0]["served"], (Json{"CAMPAIGN:2024-01-02T22:00:00-05:00:0"}));
  EXPECT_TRUE(kit.violations().empty());
  auto refused = kit.post_json("/v1/reports", submit_body("CAMPAIGN", {2024, 1, 1}, {2024, 1, 3}));
  EXPECT_EQ(refused.status, 422);
  auto violations = kit.violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].get<std::string>().find("the submit has no report.accounts list"), std::string::npos)
      << violations.dump();
}

TEST(KitReportFileTest, LayoutAndBytesWhateverTheZone) {
  tarvo_ingest::template_::Templates env;
  const std::vector<Json> rows{{{"a", true}, {"b", Json{{"k", "v"}}}}, Json("not an object"), {{"a", nullptr}}};
  struct Case {
    std::vector<std::string> header;
    std::optional<std::string> footer;
    std::string csv;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt, "\xEF\xBB\xBF\"a\",\"b\"\r\n\"true\",\"{\"\"k\"\":\"\"v\"\"}\"\r\n\"\",\"\"\r\n\"\",\"\"\r\n"},
      {{"{{ kind }}", "{{ rows }} rows"},
       "end",
       "\xEF\xBB\xBF\"K\"\r\n\"3 rows\"\r\n\r\n\"a\",\"b\"\r\n\"true\",\"{\"\"k\"\":\"\"v\"\"}\"\r\n\"\",\"\"\r\n"
       "\"\",\"\"\r\n\r\n\"end\"\r\n"},
  };
  for (const auto& c : cases) {
    sheet::ReportJobSpec block;
    block.header = c.header;
    block.footer = c.footer;
    std::string utc, far_east;
    {
      ZoneScope zone("UTC");
      utc = report_job::report_zip(rows, "K", block, env, {"a", "b"});
    }
    {
      ZoneScope zone("Pacific/Kiritimati");
      far_east = report_job::report_zip(rows, "K", block, env, {"a", "b"});
    }
    EXPECT_EQ(utc, far_east);
    EXPECT_EQ(unzip(utc), c.csv);
    // Local header: version 2.0, no flags, deflate, 00:00 on 1980-01-01.
    EXPECT_EQ(utc.substr(0, 14), std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00\x00\x00\x21\x00", 14));
    // Central entry: made on Unix, mode 0100644.
    auto central = utc.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    EXPECT_EQ(utc.substr(central + 4, 2), std::string("\x14\x03", 2));
    EXPECT_EQ(utc.substr(central + 38, 4), std::string("\x00\x00\xA4\x81", 4));
  }
}

}  // namespace

// A report of days written as texts whose file is a gzip of one JSON array
// of the rows cut to the columns asked (Amazon's GZIP_JSON).
TEST(KitReportFileTest, GzipJsonHoldsTheColumnsAsked) {
  using OJson = nlohmann::ordered_json;
  std::vector<OJson> rows = {OJson{{"date", "2026-12-01"}, {"clicks", 3}, {"kit", "x"}}, OJson{{"date", "2026-12-02"}}};
  std::string file = tarvo_testkit::report_job::report_gzip_json(rows, {"date", "clicks"});
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(file[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(file[1]), 0x8b);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string text(4096, '\0');
  z.next_in = reinterpret_cast<Bytef*>(file.data());
  z.avail_in = static_cast<uInt>(file.size());
  z.next_out = reinterpret_cast<Bytef*>(text.data());
  z.avail_out = static_cast<uInt>(text.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  text.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(OJson::parse(text), OJson::parse(R"([{"date": "2026-12-01", "clicks": 3}, {"date": "2026-12-02"}])"));

  using tarvo_testkit::report_job::text_date;
  EXPECT_EQ(text_date(OJson{{"startDate", "2026-12-01"}}, "startDate"), "2026-12-01");
  EXPECT_EQ(text_date(OJson{{"startDate", "2026-12-1"}}, "startDate"), std::nullopt);
  EXPECT_EQ(text_date(OJson{{"startDate", 20261201}}, "startDate"), std::nullopt);
}
