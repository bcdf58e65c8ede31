// Test helpers: a fresh brain.sqlite in a temporary folder, and small
// readers for the rows the bus writes.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "brain/store.hpp"
#include "sqlite/sqlite.hpp"

namespace brain_test {

namespace fs = std::filesystem;

// Owns one folder for the length of a test: the constructor creates it and the destructor deletes
// it with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-brain-XXXXXX").string();
    // mkdtemp writes the unique name over the six X's in place, so it needs the string's own
    // writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, where the throwing one could
    // end the process from inside a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline sqlite::Connection open_raw(const fs::path& file) {
  auto c = sqlite::Connection::open(file, {.uri = true});
  if (!c) throw std::runtime_error(c.error().chain());
  return std::move(*c);
}

inline void exec(sqlite::Connection& c, const std::string& sql) {
  auto r = c.exec(sql);
  if (!r) throw std::runtime_error(r.error().chain() + " in: " + sql);
}

// One row of a query, every column as text ("NULL" for null).
inline std::vector<std::vector<std::string>> rows(sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().chain() + " in: " + sql);
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto r = st->step();
    if (!r) throw std::runtime_error(r.error().chain());
    if (!*r) break;
    std::vector<std::string> row;
    // Null becomes the text NULL, so expected rows can be written as plain strings.
    for (int i = 0; i < st->column_count(); ++i) row.push_back(st->column_text(i).value_or("NULL"));
    out.push_back(std::move(row));
  }
  return out;
}

// Takes the first column of the first row and ignores the rest. An empty result throws, so a
// missing row cannot pass for a value.
inline std::string scalar(sqlite::Connection& c, const std::string& sql) {
  auto r = rows(c, sql);
  if (r.empty() || r[0].empty()) throw std::runtime_error("no value from: " + sql);
  return r[0][0];
}

// A UTC time on one fixed day: at(11, 5) is stored as 2026-03-01T11:05:00+00:00.
inline std::chrono::sys_time<std::chrono::nanoseconds> at(int hour, int minute = 0, int second = 0) {
  using namespace std::chrono;
  return sys_days{2026y / March / 1} + hours(hour) + minutes(minute) + seconds(second);
}

// A fresh folder with an initialised store at brain.sqlite.
class BrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = tarvo_brain::store::BrainStore::init(open_raw(file()));
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
  }

  fs::path file() const { return dir_.path() / "brain.sqlite"; }
  tarvo_brain::store::BrainStore& store() { return *store_; }
  sqlite::Connection& conn() { return store_->connection(); }

  // Declared before store_, so it is destroyed after it: the connection closes before the folder
  // is removed.
  TempDir dir_;
  // Optional because a BrainStore can be made only through init, which runs in SetUp.
  std::optional<tarvo_brain::store::BrainStore> store_;
};

}  // namespace brain_test
