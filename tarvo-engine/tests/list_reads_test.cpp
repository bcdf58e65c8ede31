#include "engine/control/list_reads.hpp"

#include <gtest/gtest.h>

#include "engine/control/models.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

class ListReads : public test::ControlFixture {
 protected:
  void add_model(const std::string& id, const std::string& name, const std::string& updated) {
    exec("INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('" + id + "', '" + name + "', '" +
         id + "', 'SELECT 1', 't', '" + updated + "')");
  }
};

TEST_F(ListReads, ARefusedRowFailsTheWholeList) {
  exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (-2), (3)");
  auto r = db().with([](sqlite::Connection& c) -> std::expected<std::vector<std::int64_t>, errs::Error> {
    auto st = c.prepare("SELECT n FROM t ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    return collect_rows(*st, [](sqlite::Statement& s) -> std::expected<std::int64_t, errs::Error> {
      auto n = *s.column_int64(0);
      if (n < 0) return std::unexpected(errs::Error("negative"));
      return n;
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "negative");

  auto empty = db().with([](sqlite::Connection& c) {
    auto st = c.prepare("SELECT n FROM t WHERE n > 100");
    return collect_rows(*st, [](sqlite::Statement& s) { return *s.column_int64(0); });
  });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ListReads, ModelsNewestFirstThenByNameBytes) {
  add_model("m1", "b", "2026-01-01T00:00:00Z");
  add_model("m2", "a", "2026-01-01T00:00:00Z");
  add_model("m3", "B", "2026-01-01T00:00:00Z");
  add_model("m4", "z", "2026-02-01T00:00:00Z");
  exec("INSERT INTO model_inputs VALUES ('m4', 'raw', 'y'), ('m4', 'models', 'x'), ('m4', 'raw', 'a')");
  auto list = models(db());
  ASSERT_TRUE(list) << list.error().chain();
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "B", "a", "b"}));
  EXPECT_EQ((*list)[0].inputs, (std::vector<ModelInput>{{"models", "x"}, {"raw", "a"}, {"raw", "y"}}));
  EXPECT_FALSE(*model(db(), "nope"));
}

}  // namespace
}  // namespace tarvo_engine::control
