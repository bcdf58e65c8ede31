// The built-in CSV upload through the served engine: a source added without
// a file, its file uploaded, then synced into the warehouse.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "served_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class BuiltinCsvSource : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    serve();
  }

  // Adds a CSV source with `values` and waits out its first sync; its id,
  // or "" (and a failure) when it is not added.
  std::string add(const Json& values) {
    auto added = call("POST", "/v1/sources", Json{{"connector", "csv_upload"}, {"values", values}}.dump());
    EXPECT_EQ(added.status, 201u) << added.body;
    if (added.status != 201u) return "";
    auto body = Json::parse(added.body);
    const std::string id = body["source"]["id"];
    if (body.contains("jobId") && body["jobId"].is_string()) job_ended(id, body["jobId"]);
    return id;
  }

  // Uploads `file` to the source and syncs it; the sync's job id and how it
  // ended.
  std::pair<std::string, std::string> upload_and_sync(const std::string& id, const std::string& file) {
    EXPECT_EQ(call("PUT", "/v1/sources/" + id + "/csv", file, "text/csv").status, 200u);
    auto sync = call("POST", "/v1/sources/" + id + "/sync");
    EXPECT_EQ(sync.status, 202u) << sync.body;
    if (sync.status != 202u) return {"", "not started"};
    const std::string job = Json::parse(sync.body)["jobId"];
    return {job, job_ended(id, job)};
  }

  // Syncs the source from its file, which is to fail; the failed job's
  // error ("" and a failure when no sync starts).
  std::string failed_sync_error(const std::string& id) {
    auto sync = call("POST", "/v1/sources/" + id + "/sync");
    EXPECT_EQ(sync.status, 202u) << sync.body;
    if (sync.status != 202u) return "";
    const std::string job = Json::parse(sync.body)["jobId"];
    EXPECT_EQ(job_ended(id, job), "failed");
    const auto error = Json::parse(call("GET", "/v1/jobs/" + job).body)["error"];
    return error.is_string() ? error.get<std::string>() : error.dump();
  }

  // The "key|amount" texts of the source's one table, in order, from the
  // columns named so.
  std::vector<std::string> order_rows(const std::string& id, const std::string& key = "order_id",
                                      const std::string& amount = "amount") {
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    EXPECT_EQ(tables.size(), 1u) << tables.dump();
    if (tables.size() != 1) return {};
    auto read = call("POST", "/v1/query",
                     Json{{"sql", fmt::format("SELECT \"{}\" || '|' || \"{}\" AS row FROM raw.\"{}\" ORDER BY 1", key,
                                              amount, tables[0]["name"].get<std::string>())}}
                         .dump());
    EXPECT_EQ(read.status, 200u) << read.body;
    std::vector<std::string> out;
    const auto answer = Json::parse(read.body);
    for (const auto& r : answer["rows"]) out.push_back(r[0]);
    return out;
  }
};

TEST_F(BuiltinCsvSource, AnUploadedFileSyncsIntoTheWarehouse) {
  auto added =
      call("POST", "/v1/sources", Json{{"connector", "csv_upload"}, {"values", {{"table_name", "leads"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  std::string id = body["source"]["id"];
  if (body.contains("jobId") && body["jobId"].is_string()) job_ended(id, body["jobId"]);

  const std::string file =
      "email,name,score\nada@shop.test,Ada Lane,12\n\"ben@shop.test\",\"Ortiz, Ben\",7\ncleo@shop.test,Cleo Marsh,\n";
  auto uploaded = call("PUT", "/v1/sources/" + id + "/csv", file, "text/csv");
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  EXPECT_EQ(Json::parse(uploaded.body),
            (Json{{"bytes", file.size()}, {"columns", {"email", "name", "score"}}, {"rows", 3}}));

  auto sync = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  EXPECT_EQ(job_ended(id, Json::parse(sync.body)["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  EXPECT_EQ(tables[0]["stream"], "records");
  EXPECT_EQ(tables[0]["rows"], 3);
}

// A file path that names no CSV text is the user's to mend, as an upload of
// it says: 400, and no source. It was answered 500 "The engine failed: …".
TEST_F(BuiltinCsvSource, AFilePathToAFileThatIsNotTextIsRefused) {
  const auto path = state_->workspace().paths().root / "book.xlsx";
  std::ofstream(path, std::ios::binary) << std::string("PK\x03\x04\x14\x00\xff\xfe", 8) << "xl/workbook.xml";
  auto added = call(
      "POST", "/v1/sources",
      Json{{"connector", "csv_upload"}, {"values", {{"table_name", "book"}, {"file_path", path.string()}}}}.dump());
  EXPECT_EQ(added.status, 400u) << added.body;
  EXPECT_EQ(Json::parse(added.body)["error"],
            "Could not read CSV header: field 1 is not valid UTF-8, so the file is not UTF-8 text but another "
            "encoding, such as Latin-1 or Windows-1252. Save the file as UTF-8 and upload it again.");
  EXPECT_TRUE(Json::parse(call("GET", "/v1/sources").body)["data"].empty());
}

// Each file, then a second one, under the source's loading settings:
// replace makes the table the last file's rows; append adds each file's rows,
// and with a unique key, named as the header or as the column, a row whose
// key is stored already replaces the stored one. Append once replaced the
// table as replace does, and the earlier files' rows were lost.
TEST_F(BuiltinCsvSource, EachLoadModeKeepsTheRowsItSays) {
  const std::string first = "Order ID,Amount\n1,10\n2,20\n";
  const std::string second = "Order ID,Amount\n2,25\n3,30\n";
  struct Case {
    const char* name;
    Json values;
    std::vector<std::string> rows;
  } cases[] = {
      {"replace", Json::object(), {"2|25", "3|30"}},
      {"replace with a key", {{"load_mode", "replace"}, {"unique_key", "order_id"}}, {"2|25", "3|30"}},
      {"append", {{"load_mode", "append"}}, {"1|10", "2|20", "2|25", "3|30"}},
      {"append by the header", {{"load_mode", "append"}, {"unique_key", " Order ID "}}, {"1|10", "2|25", "3|30"}},
      {"append by the column", {{"load_mode", "append"}, {"unique_key", "order_id"}}, {"1|10", "2|25", "3|30"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json values = c.values;
    values["table_name"] = fmt::format("orders_{}", ++n);
    const auto id = add(values);
    ASSERT_FALSE(id.empty());
    for (const auto& file : {first, second}) ASSERT_EQ(upload_and_sync(id, file).second, "completed");
    auto rows = [&] { return order_rows(id); };
    EXPECT_EQ(rows(), c.rows);
    // A sync of the same file again (the source's schedule, or the user's
    // Sync now) adds nothing: the appended file's rows were doubled at every
    // hour. The job says why it added none.
    auto again = call("POST", "/v1/sources/" + id + "/sync");
    ASSERT_EQ(again.status, 202u) << again.body;
    const std::string job = Json::parse(again.body)["jobId"];
    EXPECT_EQ(job_ended(id, job), "completed");
    EXPECT_EQ(rows(), c.rows) << "after a sync of the same file";
  }
}

// A unique key is the column whose header the file writes as the key, also
// a header with no name of its own (注文, Номер заказа, #) whose column is
// named from its place: such a key was taken for the first column's name,
// so the rows of one date were merged into one and the others lost while the
// sync said it completed, or "#" was refused though the file has it. A key
// naming the column itself, or an ASCII header, finds it as before.
TEST_F(BuiltinCsvSource, AUniqueKeyIsTheColumnOfTheHeaderItNames) {
  struct Case {
    const char* name;
    const char* header;
    const char* key;
    const char* column;  // the key's column in the table
    const char* amount;  // the amount's
  } cases[] = {
      {"a Japanese header", "日付,注文,金額", "注文", "col_2", "col_3"},
      {"a Russian header", "Дата,Номер заказа,Сумма", "Номер заказа", "col_2", "col_3"},
      {"a header of a sign", "Date,#,Amount", "#", "col_2", "amount"},
      {"a header with blanks and a byte-order mark", "日付,\xEF\xBB\xBF 注文 ,金額", " 注文", "col_2", "col_3"},
      {"the column's own name", "日付,注文,金額", "col_2", "col_2", "col_3"},
      {"an ASCII header", "Date,Order ID,Amount", "Order ID", "order_id", "amount"},
      {"the second of two headers alike", "Order,Order,Amount", "order_2", "order_2", "amount"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id =
        add({{"table_name", fmt::format("orders_{}", ++n)}, {"load_mode", "append"}, {"unique_key", c.key}});
    ASSERT_FALSE(id.empty());
    auto rows = [&] { return order_rows(id, c.column, c.amount); };
    const std::string header = c.header;
    ASSERT_EQ(upload_and_sync(id, header + "\n2026-03-08,A1,100\n2026-03-08,A2,200\n2026-03-09,A3,300\n").second,
              "completed");
    EXPECT_EQ(rows(), (std::vector<std::string>{"A1|100", "A2|200", "A3|300"}));
    ASSERT_EQ(upload_and_sync(id, header + "\n2026-03-10,A2,250\n").second, "completed");
    EXPECT_EQ(rows(), (std::vector<std::string>{"A1|100", "A2|250", "A3|300"})) << "the second file replaces A2";
  }
}

// A file's column named like the load time keeps its values beside it, as
// extracted_at_2, and a unique key naming it adds the file's rows by it: its
// values were replaced by the load time, so that keyed on it every sync kept
// one row.
TEST_F(BuiltinCsvSource, AFileColumnNamedLikeTheLoadTimeKeepsItsValuesAndKeysItsRows) {
  for (const char* key : {"Extracted At", "extracted_at"}) {
    SCOPED_TRACE(key);
    const auto id = add({{"table_name", fmt::format("orders_{}", key[0] == 'E' ? 1 : 2)},
                         {"load_mode", "append"},
                         {"unique_key", key}});
    ASSERT_FALSE(id.empty());
    for (const char* file : {"Order Ref,Extracted At,Amount\nA1,2025-03-04 05:06:07,10\nA2,yesterday,20\n",
                             "Order Ref,Extracted At,Amount\nA2b,yesterday,25\nA3,today,30\n"})
      ASSERT_EQ(upload_and_sync(id, file).second, "completed");
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    ASSERT_EQ(tables.size(), 1u) << tables.dump();
    auto read = call("POST", "/v1/query",
                     Json{{"sql", fmt::format("SELECT string_agg(extracted_at_2 || '=' || order_ref || ':' || amount, "
                                              "' ' ORDER BY extracted_at_2), count(extracted_at) FROM raw.\"{}\"",
                                              tables[0]["name"].get<std::string>())}}
                         .dump());
    ASSERT_EQ(read.status, 200u) << read.body;
    EXPECT_EQ(Json::parse(read.body)["rows"][0],
              Json::parse(R"(["2025-03-04 05:06:07=A1:10 today=A3:30 yesterday=A2b:25", "3"])"));
  }
}

// The note that a file was appended lives beside the upload, and the engine
// may stop after the rows are committed and before that note is written (a
// kill, a full disk). The warehouse keeps the note with the rows, so the
// next sync of the same file adds none: it appended every row again.
TEST_F(BuiltinCsvSource, AnAppendedFileWhoseNoteWasLostIsNotAppendedAgain) {
  const auto id = add({{"table_name", "orders"}, {"load_mode", "append"}});
  ASSERT_FALSE(id.empty());
  auto rows = [&] {
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    return tables.size() == 1 ? tables[0]["rows"].get<std::int64_t>() : -1;
  };
  ASSERT_EQ(upload_and_sync(id, "order_id,amount\n1,10\n2,20\n").second, "completed");
  ASSERT_EQ(rows(), 2);
  const auto note = state_->workspace().paths().files() / id / "csv" / "appended";
  ASSERT_TRUE(std::filesystem::remove(note)) << note;

  auto again = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  const std::string job = Json::parse(again.body)["jobId"];
  EXPECT_EQ(job_ended(id, job), "completed");
  EXPECT_EQ(rows(), 2) << "the same file is not appended twice";
  EXPECT_NE(call("GET", "/v1/jobs/" + job + "/events").body.find("a sync appended this file's rows already"),
            std::string::npos);

  // A new upload is appended, and noted again.
  ASSERT_EQ(upload_and_sync(id, "order_id,amount\n3,30\n").second, "completed");
  EXPECT_EQ(rows(), 3);
  EXPECT_TRUE(std::filesystem::exists(note));

  // A note that cannot be written (here a folder stands in its place) loses
  // nothing, and the job does not warn that the rows come again.
  ASSERT_TRUE(std::filesystem::remove(note));
  ASSERT_TRUE(std::filesystem::create_directories(note / "in_the_way"));
  const auto [appended, ended_as] = upload_and_sync(id, "order_id,amount\n4,40\n");
  ASSERT_EQ(ended_as, "completed");
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(call("GET", "/v1/jobs/" + appended + "/events").body.find("could not note"), std::string::npos);
  auto last = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(last.status, 202u) << last.body;
  EXPECT_EQ(job_ended(id, Json::parse(last.body)["jobId"]), "completed");
  EXPECT_EQ(rows(), 4);
}

// A workspace copied or moved to another disk (a restore from a backup) has
// its upload under a new inode with the same size and time: the file is
// the one appended, and so is one noted in the form of earlier versions
// (with the inode number), so the next sync adds nothing.
TEST_F(BuiltinCsvSource, AnAppendedFileCopiedElsewhereIsNotAppendedAgain) {
  const auto id = add({{"table_name", "visits"}, {"load_mode", "append"}});
  ASSERT_FALSE(id.empty());
  auto rows = [&] {
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    return tables.size() == 1 ? tables[0]["rows"].get<std::int64_t>() : -1;
  };
  auto synced = [&] {
    auto r = call("POST", "/v1/sources/" + id + "/sync");
    EXPECT_EQ(r.status, 202u) << r.body;
    return job_ended(id, Json::parse(r.body)["jobId"]);
  };
  ASSERT_EQ(upload_and_sync(id, "day,visits\n2027-01-01,5\n2027-01-02,7\n2027-01-03,9\n").second, "completed");
  ASSERT_EQ(rows(), 3);
  const auto folder = state_->workspace().paths().files() / id / "csv";
  std::filesystem::path upload;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".csv") upload = e.path();
  }
  ASSERT_FALSE(upload.empty());
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode(upload);
  const auto time = std::filesystem::last_write_time(upload);
  const auto copy = upload.string() + ".copy";
  std::filesystem::copy_file(upload, copy);
  std::filesystem::last_write_time(copy, time);
  std::filesystem::rename(copy, upload);
  ASSERT_NE(inode(upload), before);
  EXPECT_EQ(synced(), "completed");
  EXPECT_EQ(rows(), 3) << "the copied file is the one appended";

  const auto note = folder / "appended";
  std::string mark;
  {
    std::ifstream in(note);
    std::getline(in, mark);
  }
  ASSERT_FALSE(mark.empty());
  {
    std::ofstream out(note, std::ios::trunc);
    out << mark << ":" << before << "\n";
  }
  EXPECT_EQ(synced(), "completed");
  EXPECT_EQ(rows(), 3) << "a note of the earlier form still counts";
}

// A file at the source's path that an export keeps adding to, synced in
// append mode: each sync adds the rows written since the last, for the
// file's earlier bytes are still its start. Those rows came whole again at
// every sync, so the table held the old rows twice, then four times. A file
// whose earlier part changed, a shorter one, or one whose last row had no
// line break and went on (it was cut mid-row) is added whole, as before.
TEST_F(BuiltinCsvSource, AFileThatGrowsAddsOnlyItsNewRows) {
  struct Step {
    std::optional<std::string> file;  // the file's text now; none: left as it is
    bool added = false;               // written by adding to its end
    std::vector<std::string> rows;
    bool later = false;  // its change time put a second on after the write
  };
  struct Case {
    const char* name;
    std::string first;
    std::vector<Step> steps;
  } cases[] = {
      {"grown, left, grown again",
       "order_id,amount\n1,10\n2,20\n",
       {{"3,30\n", true, {"1|10", "2|20", "3|30"}},
        {std::nullopt, false, {"1|10", "2|20", "3|30"}},
        {"4,40\n5,50\n", true, {"1|10", "2|20", "3|30", "4|40", "5|50"}}}},
      {"an earlier row edited",
       "order_id,amount\n1,10\n2,20\n",
       {{"order_id,amount\n1,11\n2,20\n3,30\n", false, {"1|10", "1|11", "2|20", "2|20", "3|30"}}}},
      {"a shorter file",
       "order_id,amount\n1,10\n2,20\n",
       {{"order_id,amount\n9,90\n", false, {"1|10", "2|20", "9|90"}}}},
      {"the same bytes written again, then grown",
       "order_id,amount\n1,10\n2,20\n",
       {{"order_id,amount\n1,10\n2,20\n", false, {"1|10", "2|20"}, true},
        {"3,30\n", true, {"1|10", "2|20", "3|30"}, true}}},
      // The line break that follows shows the last row was whole: its rows
      // were added twice.
      {"no line break after the last row",
       "order_id,amount\n1,10\n2,20",
       {{"\n3,30\n", true, {"1|10", "2|20", "3|30"}}}},
      {"no line break after the last row, which went on",
       "order_id,amount\n1,10\n2,20",
       {{"0\n3,30\n", true, {"1|10", "1|10", "2|20", "2|200", "3|30"}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = state_->workspace().paths().root / fmt::format("export_{}.csv", ++n);
    std::ofstream(path, std::ios::binary) << c.first;
    const auto id =
        add({{"table_name", fmt::format("export_{}", n)}, {"file_path", path.string()}, {"load_mode", "append"}});
    ASSERT_FALSE(id.empty());
    auto rows = [&] { return order_rows(id); };
    int step = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(++step);
      if (s.file) {
        std::ofstream(path, std::ios::binary | (s.added ? std::ios::app : std::ios::trunc)) << *s.file;
      }
      if (s.later) std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 1s);
      auto sync = call("POST", "/v1/sources/" + id + "/sync");
      ASSERT_EQ(sync.status, 202u) << sync.body;
      ASSERT_EQ(job_ended(id, Json::parse(sync.body)["jobId"]), "completed");
      EXPECT_EQ(rows(), s.rows);
    }
  }
}

// A file that grew is read from where its last append ended, and a fault in
// a row written since is told by the row's place in the whole file, as the
// user sees it: it was counted from the first new row, so the sentence
// named row 3 of a file whose row 3 was sound.
TEST_F(BuiltinCsvSource, AFaultInARowAddedToAGrownFileNamesItsRowInTheFile) {
  const auto path = state_->workspace().paths().root / "export.csv";
  // An empty line and a quoted line break: rows are counted, not lines.
  std::ofstream(path, std::ios::binary) << "order_id,amount\n1,10\n\n2,\"2\n0\"\n";
  const auto id = add({{"table_name", "export"}, {"file_path", path.string()}, {"load_mode", "append"}});
  ASSERT_FALSE(id.empty());
  std::ofstream(path, std::ios::binary | std::ios::app) << "3,30\n4,4\xff\n";
  EXPECT_EQ(failed_sync_error(id),
            fmt::format("records: Invalid CSV row in '{}': row 5, field 2 is not valid UTF-8, so the file is not "
                        "UTF-8 text but another encoding, such as Latin-1 or Windows-1252. Save the file as UTF-8 "
                        "and upload it again.",
                        path.string()));
  EXPECT_EQ(order_rows(id), (std::vector<std::string>{"1|10", "2|2\n0"}));
}

// A model stored as a table that reads the source is written again by the
// sync before the sync ends: once the job reads "completed" its table holds
// the new file's rows and the source takes the next upload. The models ran
// after the job was marked completed, so for a while the table was the old
// file's and an upload was refused as "This source is syncing"; later the
// source was given back a moment after the job's row read "completed", and
// an upload in that moment was refused the same way.
TEST_F(BuiltinCsvSource, AStoredModelIsWrittenBeforeTheSyncEnds) {
  const auto id = add({{"table_name", "orders"}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(upload_and_sync(id, "order_id,amount\n1,10\n2,20\n").second, "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  const std::string raw = tables[0]["name"];
  auto made = call(
      "POST", "/v1/models",
      Json{{"name", "Order total"}, {"sql", fmt::format("SELECT sum(amount::INTEGER) AS total FROM raw.\"{}\"", raw)}}
          .dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string model = Json::parse(made.body)["id"];
  auto stored = call("POST", "/v1/models/" + model + "/table", Json{{"writeMode", "replace"}}.dump());
  ASSERT_EQ(stored.status, 200u) << stored.body;
  auto total = [&] {
    auto read = call("POST", "/v1/query", Json{{"sql", "SELECT total::VARCHAR FROM models.order_total"}}.dump());
    auto answer = Json::parse(read.body);
    return read.status == 200u && answer["rows"].size() == 1 ? answer["rows"][0][0].get<std::string>() : read.body;
  };
  // As a client sees the job: by its status alone.
  auto status_of = [&](const std::string& job) {
    for (int i = 0; i < 36'000; ++i) {
      const std::string status = Json::parse(call("GET", "/v1/jobs/" + job).body)["status"];
      if (status != "queued" && status != "running") return status;
      std::this_thread::sleep_for(5ms);
    }
    return std::string("still running");
  };
  for (const auto& [file, sum] : std::vector<std::pair<std::string, std::string>>{
           {"order_id,amount\n1,10\n2,20\n3,30\n", "60"}, {"order_id,amount\n4,5\n", "5"}}) {
    ASSERT_EQ(call("PUT", "/v1/sources/" + id + "/csv", file, "text/csv").status, 200u);
    auto sync = call("POST", "/v1/sources/" + id + "/sync");
    ASSERT_EQ(sync.status, 202u) << sync.body;
    ASSERT_EQ(status_of(Json::parse(sync.body)["jobId"]), "completed");
    EXPECT_EQ(total(), sum);
    auto next = call("PUT", "/v1/sources/" + id + "/csv", file, "text/csv");
    EXPECT_EQ(next.status, 200u) << next.body;
    ASSERT_EQ(job_ended(id, Json::parse(sync.body)["jobId"]), "completed");
  }
}

// A file that cannot be added by its unique key fails the sync with the
// reason and leaves the table as the last sync made it: a key that is no
// column of the file, or a row with no value in it (such rows all counted as
// one row, and all but the last were lost).
// A quote opened and never closed took the rest of the file into one field:
// the upload and the sync said the file was read, and its last rows were
// lost. The upload is refused, the sync of such a file at the source's path
// fails, and the rows of the last good file stay.
TEST_F(BuiltinCsvSource, AQuoteNeverClosedIsRefusedAndTheLastFilesRowsStay) {
  const auto path = state_->workspace().paths().root / "ads.csv";
  std::ofstream(path, std::ios::binary) << "date,campaign,spend\n2026-02-02,Search,50\n2026-02-03,Video,50\n";
  const auto id = add({{"table_name", "ads"}, {"file_path", path.string()}});
  ASSERT_FALSE(id.empty());
  auto rows = [&] {
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    return tables.size() == 1 ? tables[0]["rows"].get<std::int64_t>() : -1;
  };
  ASSERT_EQ(rows(), 2);
  const std::string broken = "date,campaign,spend\n2026-02-02,Search,50\n2026-02-03,\"Brand,50\n2026-02-04,Video,50\n";
  auto uploaded = call("PUT", "/v1/sources/" + id + "/csv", broken, "text/csv");
  EXPECT_EQ(uploaded.status, 400u) << uploaded.body;
  EXPECT_EQ(Json::parse(uploaded.body)["error"],
            "Invalid CSV row 3: field 2 opens a quote that is not closed before the end of the file");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << broken;
  EXPECT_EQ(failed_sync_error(id),
            fmt::format("records: Invalid CSV row in '{}': field 2 opens a quote that is not closed before the end of "
                        "the file",
                        path.string()));
  EXPECT_EQ(rows(), 2) << "the last good file's rows stay";
}

// A file saved as Latin-1 or UTF-16 is refused with a sentence that says it is
// not UTF-8, where, and that it is to be saved as UTF-8, where it named only
// a field: the upload is refused, the sync of it at the source's path fails,
// and the rows of the last good file stay.
TEST_F(BuiltinCsvSource, AFileNotInUtf8IsRefusedSayingSoAndTheLastFilesRowsStay) {
  const auto path = state_->workspace().paths().root / "ads.csv";
  std::ofstream(path, std::ios::binary) << "date,campaign,spend\n2026-02-02,Search,50\n2026-02-03,Video,50\n";
  const auto id = add({{"table_name", "ads"}, {"file_path", path.string()}});
  ASSERT_FALSE(id.empty());
  auto rows = [&] {
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    return tables.size() == 1 ? tables[0]["rows"].get<std::int64_t>() : -1;
  };
  ASSERT_EQ(rows(), 2);
  const std::string other =
      "field 2 is not valid UTF-8, so the file is not UTF-8 text but another encoding, such as Latin-1 or "
      "Windows-1252. Save the file as UTF-8 and upload it again.";
  const std::string marked =
      "Could not read CSV header: the file opens with a UTF-16 byte-order mark, so it is UTF-16 text, not UTF-8. Save "
      "the file as UTF-8 and upload it again.";
  // UTF-16 of "date,spend" and a row, little-endian.
  std::string wide = "\xff\xfe";
  for (char ch : std::string("date,spend\n2026-02-04,50\n")) wide += std::string{ch, '\0'};
  struct Case {
    const char* name;
    std::string file;
    std::string upload_error;
    std::string sync_error;  // after the path
  } cases[] = {
      {"Latin-1", "date,campaign,spend\n2026-02-04,Search,50\n2026-02-05,Caf\xe9,50\n", "Invalid CSV row 3: " + other,
       "Invalid CSV row in '{}': row 3, " + other},
      {"UTF-16", wide, marked, marked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploaded = call("PUT", "/v1/sources/" + id + "/csv", c.file, "text/csv");
    EXPECT_EQ(uploaded.status, 400u) << uploaded.body;
    EXPECT_EQ(Json::parse(uploaded.body)["error"], c.upload_error);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_EQ(failed_sync_error(id), "records: " + fmt::format(fmt::runtime(c.sync_error), path.string()));
    EXPECT_EQ(rows(), 2) << "the last good file's rows stay";
  }
}

// A file of only its header replaces the table with no rows, as the
// setting says ("Replace the table with each file"), where the last file's
// rows stayed and the sync said it had read the new file.
TEST_F(BuiltinCsvSource, AFileOfOnlyItsHeaderLeavesAReplacedTableEmpty) {
  const auto id = add({{"table_name", "ads"}});
  ASSERT_FALSE(id.empty());
  auto rows = [&] {
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    return tables.size() == 1 ? tables[0]["rows"].get<std::int64_t>() : -1;
  };
  ASSERT_EQ(upload_and_sync(id, "date,campaign,spend\n2026-02-02,Search,50\n2026-02-03,Video,100\n").second,
            "completed");
  ASSERT_EQ(rows(), 2);
  EXPECT_EQ(upload_and_sync(id, "date,campaign,spend\n").second, "completed");
  EXPECT_EQ(rows(), 0);
}

// A file of 50 MiB is taken whole; a larger one, by a single byte or more,
// is refused by the server before the upload reads it, with the plain answer
// of any body past its route's limit, and the file taken before stays.
TEST_F(BuiltinCsvSource, AFileOfFiftyMebibytesIsTakenAndALargerOneRefused) {
  const auto id = add({{"table_name", "big"}});
  ASSERT_FALSE(id.empty());
  constexpr std::size_t kLimit = 52'428'800;
  const std::string refused = "Failed to buffer the request body: length limit exceeded";
  // A header and lines of 1,024 bytes, the last one cut to make the size.
  auto file_of = [](std::size_t size) {
    std::string file = "a\n";
    const std::string line = std::string(1023, 'x') + "\n";
    while (file.size() + line.size() < size) file += line;
    file += std::string(size - file.size() - 1, 'y') + "\n";
    return file;
  };
  struct Case {
    std::size_t size;
    unsigned status;
  } cases[] = {
      {kLimit, 200},
      {kLimit + 1, 413},
      {kLimit + 4096, 413},
  };
  for (const auto& c : cases) {
    const auto file = file_of(c.size);
    ASSERT_EQ(file.size(), c.size);
    auto r = call("PUT", "/v1/sources/" + id + "/csv", file, "text/csv");
    EXPECT_EQ(r.status, c.status) << c.size << " " << r.body.substr(0, 200);
    if (c.status == 200u) {
      EXPECT_EQ(Json::parse(r.body)["bytes"], c.size);
    } else {
      EXPECT_EQ(r.body, refused) << c.size;
    }
  }
  EXPECT_EQ(std::filesystem::file_size(state_->workspace().paths().files() / id / "csv" / "data.csv"), kLimit)
      << "a refused file leaves the last one";
}

TEST_F(BuiltinCsvSource, AFileThatCannotBeAddedByItsKeyFailsAndChangesNothing) {
  struct Case {
    const char* name;
    const char* key;
    const char* first;  // a file that has the key, synced before, or none
    const char* file;
    const char* error;
  } cases[] = {
      {"a key the file lacks", "sku", nullptr, "Order ID,Amount\n3,30\n",
       "records: The unique key \"sku\" is not a column of the file. Its columns are order_id, amount."},
      {"a row without the key", "order_id", "Order ID,Amount\n1,10\n", "Order ID,Amount\n3,30\n,40\n",
       "records: Row 3 of '{}' has no order_id, the unique key its rows are added by. Fill it in, or clear the "
       "source's unique key."},
      // A key no header is written as is no column, and the key of a header
      // with no name of its own is named as written: both were taken for
      // the first column, and the rows were merged by their dates.
      {"a key no header is written as", "注文番号", nullptr, "日付,注文,金額\n2026-03-08,A1,100\n",
       "records: The unique key \"注文番号\" is not a column of the file. Its columns are col_1, col_2, col_3."},
      {"a row without a key of a header with no name", "注文", "日付,注文,金額\n2026-03-07,A0,50\n",
       "日付,注文,金額\n2026-03-08,A1,100\n2026-03-08,,200\n",
       "records: Row 3 of '{}' has no 注文, the unique key its rows are added by. Fill it in, or clear the source's "
       "unique key."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id =
        add({{"table_name", fmt::format("orders_{}", ++n)}, {"load_mode", "append"}, {"unique_key", c.key}});
    ASSERT_FALSE(id.empty());
    if (c.first) ASSERT_EQ(upload_and_sync(id, c.first).second, "completed");
    const auto [job, ended_as] = upload_and_sync(id, c.file);
    ASSERT_EQ(ended_as, "failed");
    auto ended = Json::parse(call("GET", "/v1/jobs/" + job).body);
    const auto file = state_->workspace().paths().files() / id / "csv" / "data.csv";
    EXPECT_EQ(ended["error"], fmt::format(fmt::runtime(c.error), file.string()));
    EXPECT_EQ(ended["rowsWritten"], 0);
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    if (!c.first) {
      EXPECT_TRUE(tables.empty()) << tables.dump();
      continue;
    }
    ASSERT_EQ(tables.size(), 1u) << tables.dump();
    EXPECT_EQ(tables[0]["rows"], 1) << "the first file's row stays";
  }
}

}  // namespace
