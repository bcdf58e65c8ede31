#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/options.hpp"
#include "ingest/template/templates.hpp"
#include "rt/asio.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;

manifest::OptionsSpec options_spec(const char* yaml) {
  auto m =
      test_support::manifest(std::string("setup:\n  sections: []\n  fields: []\n  options:\n    list: ") + yaml + "\n");
  return m.setup.options.empty() ? manifest::OptionsSpec{} : m.setup.options.front().second;
}

TEST(SetupChoices, RankedLowestFirstEachValueOnce) {
  auto of = [](double rank, const char* value) {
    return run::RankedChoice{rank, setup::Choice{.value = value, .label = value, .details = nullptr}};
  };
  struct Case {
    std::vector<run::RankedChoice> read;
    std::vector<std::string> values;
    std::vector<std::string> labels;
  } cases[] = {
      {{of(2, "a"), of(0, "b"), of(1, "c"), of(0, "d")}, {"b", "d", "c", "a"}, {"b", "d", "c", "a"}},
      {{of(5, "42"), of(1, "42")}, {"42"}, {"42"}},
      {{of(std::numeric_limits<double>::quiet_NaN(), "n"), of(-1, "m")}, {"m", "n"}, {"m", "n"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> values;
    for (const auto& choice : run::ranked(c.read)) values.push_back(choice.value);
    EXPECT_EQ(values, c.values);
  }
}

TEST(SetupChoices, OneRecordToAChoice) {
  template_::Templates templates;
  auto spec = options_spec(
      "{request: {url: /a}, when: 'record.on', value: '{{ record.id }}', label: '{{ record.name }}', "
      "rank: '{{ record.rank }}', details: {Currency: '{{ record.cur }}', Note: '{{ record.note }}'}, "
      "values: {currency: '{{ record.cur }}'}}");
  struct Case {
    const char* record;
    const char* shown;  // value|label|rank|details|values, or "-" for none, or the error
  } cases[] = {
      {R"({"on":true,"id":" 7 ","name":"","rank":" 3.5 ","cur":" x ","note":"  "})", "7||3.5|Currency=x|currency=x"},
      {R"({"on":true,"id":"  ","name":"n"})", "-"},
      {R"({"on":false,"id":"7","name":"n"})", "-"},
      {R"({"on":true,"id":"7","name":"n","rank":"high"})", R"(an options rank must be a number, not "high")"},
      {R"({"on":true,"id":"7","name":"n","rank":" say \"hi\"\t "})",
       R"(an options rank must be a number, not "say \"hi\"")"},
      {R"({"on":true,"id":"7","name":"n","rank":"   "})", "7|n|0||"},
  };
  for (const auto& c : cases) {
    Json ctx{{"record", Json::parse(c.record)}};
    auto got = run::choice_of(templates, spec, ctx);
    std::string shown;
    if (!got) {
      shown = got.error().message;
    } else if (!*got) {
      shown = "-";
    } else {
      const auto& ch = (*got)->choice;
      shown = fmt::format("{}|{}|{}|", ch.value, ch.label, (*got)->rank);
      for (const auto& d : ch.shown) shown += d.label + "=" + d.value;
      shown += "|";
      if (ch.details) {
        for (const auto& [k, v] : ch.details->items()) shown += k + "=" + v.get<std::string>();
      }
    }
    EXPECT_EQ(shown, c.shown) << c.record;
  }
}

// Search Console's Sites: list names the properties an account is no longer
// verified for too, which read no data: they are no choice.
TEST(SetupChoices, SearchConsoleOffersOnlyPropertiesTheAccountCanRead) {
  auto shipped = catalog::find("google_search_console");
  ASSERT_TRUE(shipped);
  const auto& options = shipped->manifest.setup.options;
  auto sites = std::find_if(options.begin(), options.end(), [](const auto& o) { return o.first == "sites"; });
  ASSERT_NE(sites, options.end());
  template_::Templates templates;
  for (const char* level : {"siteOwner", "siteFullUser", "siteRestrictedUser", "siteUnverifiedUser"}) {
    Json ctx{{"record", {{"siteUrl", "sc-domain:shop.example"}, {"permissionLevel", level}}}};
    auto got = run::choice_of(templates, sites->second, ctx);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->has_value(), std::string_view(level) != "siteUnverifiedUser") << level;
  }
}

constexpr const char* kLists =
    "auth: {type: api_key, in: header, name: X-Key, value: '{{ secrets.key }}'}\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields:\n"
    "    - {key: account_id, label: Account, kind: choice, section: main, options_from: accounts}\n"
    "    - {key: list_id, label: List, kind: choice, section: main, options_from: lists}\n"
    "    - {key: orphan, label: O, kind: choice, section: main, options_from: nowhere}\n"
    "  options:\n"
    "    accounts: {request: {url: /accounts}, records: {path: data}, value: '{{ record.id }}', "
    "label: '{{ record.name }}', rank: '{{ record.rank }}'}\n"
    "    lists: {parent: {request: {url: /accounts}, records: {path: data}}, request: {url: '/accounts/{{ parent.id "
    "}}/lists'}, records: {path: data}, value: '{{ record.id }}', label: '{{ parent.name }}: {{ record.name }}'}\n";

struct Lists {
  Lists() {
    job.id = "job-1";
    job.source = "s1";
    job.runtime = &test_support::runtime();
    job.override_origin = provider.base_url();
    job.usage = std::make_shared<test_support::MemoryUsageStore>();
    job.limiter = std::make_shared<limits::Limiter>();
    // A transport of the test's own, so its connections end with the test.
    job.transport = http::Transport::create(test_support::runtime(), {.public_only = false});
    job.memory = memory::JobMemory::create(rt::executor(test_support::runtime()), 64u << 20);
    job.secrets = run::json_object(R"({"key":"k-9999-secret"})");
    job.manifest = std::make_shared<const manifest::Manifest>(test_support::manifest(
        std::string("hosts: [api.shop.test]\nhttp: {base_url: 'https://api.shop.test'}\n") + kLists));
  }
  std::expected<run::OptionChoices, error::IngestError> read(std::string_view field) {
    return test_support::run(test_support::runtime(), run::read_options(job, field, &events));
  }
  FakeProvider provider;
  run::Job job;
  events::CollectingEvents events;
};

std::vector<std::string> values_of(const run::OptionChoices& c) {
  std::vector<std::string> out;
  for (const auto& choice : c.choices) out.push_back(choice.value + " " + choice.label);
  return out;
}

TEST(SetupOptionReads, AListInRankOrder) {
  Lists l;
  l.provider.script([](const Call&) {
    return Reply::json(200, R"({"data":[{"id":"a","name":"A","rank":2},{"id":"b","name":"B","rank":1},)"
                            R"({"id":"a","name":"again","rank":0}]})");
  });
  auto read = l.read("account_id");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(values_of(*read), (std::vector<std::string>{"a again", "b B"}));
  EXPECT_TRUE(read->left_out.empty());
}

TEST(SetupOptionReads, AFailedParentIsReportedNotDropped) {
  Lists l;
  l.provider.script([](const Call& c) {
    if (c.path == "/accounts") {
      return Reply::json(200,
                         R"({"data":[{"id":"1","name":"One"},{"id":"2","name":"Two"},{"id":"3","name":"Three"}]})");
    }
    if (c.path == "/accounts/2/lists") return Reply::json(500, R"({"error":"bad key k-9999-secret"})");
    return Reply::json(200, R"({"data":[{"id":"l)" + c.path.substr(10, 1) + R"(","name":"L"}]})");
  });
  auto read = l.read("list_id");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(values_of(*read), (std::vector<std::string>{"l1 One: L", "l3 Three: L"}));
  ASSERT_EQ(read->left_out.size(), 1u);
  EXPECT_EQ(read->left_out[0].find("k-9999-secret"), std::string::npos) << read->left_out[0];
  auto logs = l.events.of("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "warn");
  EXPECT_EQ(logs[0]["message"].get<std::string>().find("k-9999-secret"), std::string::npos);
}

TEST(SetupOptionReads, EveryParentFailingAnswersTheFirstFailure) {
  struct Case {
    const char* parents;
    bool ok;
    std::size_t choices;
  } cases[] = {
      // Each parent refused: the first refusal, not an empty list.
      {R"({"data":[{"id":"1","name":"One"},{"id":"2","name":"Two"}]})", false, 0},
      // No parents at all: nothing to choose, and no failure.
      {R"({"data":[]})", true, 0},
      // One parent read: the others' failures are left out.
      {R"({"data":[{"id":"1","name":"One"},{"id":"3","name":"Three"}]})", true, 1},
  };
  for (const auto& c : cases) {
    Lists l;
    l.provider.script([&c](const Call& call) {
      if (call.path == "/accounts") return Reply::json(200, c.parents);
      if (call.path == "/accounts/3/lists") return Reply::json(200, R"({"data":[{"id":"l3","name":"L"}]})");
      return Reply::json(403, R"({"error":"no access with k-9999-secret"})");
    });
    auto read = l.read("list_id");
    ASSERT_EQ(read.has_value(), c.ok) << c.parents;
    if (!read) {
      EXPECT_EQ(read.error().kind, error::ErrorKind::Permission) << read.error().message;
      EXPECT_EQ(read.error().message.find("k-9999-secret"), std::string::npos) << read.error().message;
      EXPECT_EQ(read.error().detail.value_or("").find("k-9999-secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(read->choices.size(), c.choices) << c.parents;
  }
}

TEST(SetupOptionReads, TenParentsAtATime) {
  Lists l;
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  int seen_by_first = 0;
  l.provider.script([&](const Call& c) {
    if (c.path == "/accounts") {
      Json data = Json::array();
      for (int i = 1; i <= 25; ++i) data.push_back(Json{{"id", std::to_string(i)}, {"name", "P"}});
      return Reply::json(200, Json{{"data", data}}.dump());
    }
    std::unique_lock lock(mutex);
    ++asked;
    changed.notify_all();
    if (c.path == "/accounts/1/lists") {
      // The first parent's answer waits until ten parents are asked for; an
      // eleventh may only start once it has been taken.
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return asked >= 10; });
      seen_by_first = asked;
    }
    return Reply::json(200, R"({"data":[{"id":")" + c.path.substr(10, c.path.size() - 16) + R"(","name":"L"}]})");
  });
  auto read = l.read("list_id");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(seen_by_first, 10);
  EXPECT_EQ(read->choices.size(), 25u);
  EXPECT_EQ(read->choices.front().value, "1");
}

TEST(SetupOptionReads, ACancelEndsTheWholeRead) {
  Lists l;
  auto stop = l.job.stop;
  l.provider.script([stop](const Call& c) {
    if (c.path == "/accounts") return Reply::json(200, R"({"data":[{"id":"1","name":"One"},{"id":"2","name":"Two"}]})");
    stop->store(true);
    return Reply::json(200, R"({"data":[]})");
  });
  auto read = l.read("list_id");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, error::ErrorKind::Canceled);
  EXPECT_EQ(read.error().message, "Canceled.");
}

TEST(SetupOptionReads, ListsThatDoNotExist) {
  Lists l;
  struct Case {
    const char* field;
    bool by_list;
    const char* message;
  } cases[] = {
      {"nope", false, "Shop has no choices to read for nope."},
      {"orphan", false, "Shop has no choices to read for orphan."},
      {"nowhere", true, "Shop has no list of choices nowhere."},
  };
  for (const auto& c : cases) {
    auto read =
        c.by_list ? test_support::run(test_support::runtime(), run::read_option_list(l.job, c.field)) : l.read(c.field);
    ASSERT_FALSE(read) << c.field;
    EXPECT_EQ(read.error().kind, error::ErrorKind::Config);
    EXPECT_EQ(read.error().message, c.message);
  }
  EXPECT_EQ(l.provider.call_count(), 0u);
}

}  // namespace
