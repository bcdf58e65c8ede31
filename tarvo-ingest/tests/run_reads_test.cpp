#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/page_read.hpp"
#include "ingest/run/page_request.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/run/read_memory.hpp"
#include "ingest/run/reads.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/slice.hpp"
#include "ingest/run/spool.hpp"
#include "ingest/template/templates.hpp"
#include "recording_sink.hpp"
#include "rt/task.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;

constexpr std::uint64_t kMiB = 1024 * 1024;

// One stream's read against the loopback provider, into a recording sink.
// A connector's whole manifest, as it ships.
struct WholeManifest {
  manifest::Manifest read;
};

struct Harness {
  Harness(std::string_view yaml, std::uint64_t memory = 64 * kMiB, std::string_view http_extra = "")
      : Harness(
            WholeManifest{test_support::manifest(fmt::format(
                "display_name: Shop\nhosts: [api.example.test]\nhttp: {{base_url: 'https://api.example.test'{}}}\n{}",
                http_extra, yaml))},
            memory) {}
  explicit Harness(WholeManifest whole, std::uint64_t memory = 64 * kMiB)
      : store(std::make_shared<test_support::MemoryUsageStore>()),
        limiter(std::make_shared<limits::Limiter>(32, limits::Limiter::Blocking{},
                                                  std::make_shared<test_support::TestClock>())) {
    job = std::make_shared<run::Job>();
    job->id = "job-1";
    job->source = "src-1";
    job->spool_dir = spool.path();
    job->manifest = std::make_shared<manifest::Manifest>(std::move(whole.read));
    job->secrets = run::json_object(R"({"token":"sekret-token"})");
    job->override_origin = provider.base_url();
    job->runtime = &test_support::runtime();
    job->memory = memory::JobMemory::create(rt::executor(test_support::runtime()), memory);
    job->transport = http::Transport::create(test_support::runtime(), {.public_only = false});
    limits = std::make_unique<limits::JobLimits>(limiter, store, job->stop, job->source);
    redactor = run::Redactor(*job->secrets);
  }

  // The stream's fetch; `settings` are its run settings.
  void stream(std::string name, std::optional<run::StreamRun> settings = std::nullopt) {
    if (settings) job->runs[name] = *settings;
    const auto& spec = find(name);
    client = std::make_unique<http::Client>(run::client(*job, templates, counters, *limits, nullptr));
    task = std::make_unique<run::StreamTask>(run::StreamTask::of(name, spec, counters));
    target = std::make_unique<run::SinkTarget>(run::SinkTarget{*job, *task, nullptr, counters, rows});
    stream_context = context();
    auto pages = run::Pages::of(*job->manifest, spec);
    EXPECT_TRUE(pages) << (pages ? "" : pages.error().message);
    std::optional<run::Pages> parent;
    if (spec.parent && spec.parent->request) {
      auto p = run::Pages::new_(*job->manifest, *spec.parent->request, spec.parent->records, spec.parent->paginator);
      EXPECT_TRUE(p);
      parent = *p;
    }
    fetch = std::unique_ptr<run::Fetch>(new run::Fetch{.job = *job,
                                                       .stream = name,
                                                       .spec = spec,
                                                       .settings = job->run_for(name, spec),
                                                       .client = *client,
                                                       .pages = *pages,
                                                       .parent_pages = parent,
                                                       .templates = templates,
                                                       .context = stream_context,
                                                       .target = *target,
                                                       .events = events,
                                                       .redactor = redactor});
  }

  const manifest::StreamSpec& find(const std::string& name) const {
    for (const auto& [n, s] : job->manifest->streams) {
      if (n == name) return s;
    }
    throw std::runtime_error("no stream " + name);
  }

  Json context() const {
    auto c = run::base_context(*job, template_::Instant{1'767'268'800, 0}, templates);
    EXPECT_TRUE(c);
    return c ? *c : Json::object();
  }

  run::Step<run::SliceRead> read(const manifest::sections::SplitSpec* split = nullptr,
                                 const manifest::sections::SplitSpec* shortest = nullptr) {
    return test_support::run(test_support::runtime(), run::read_slices(*fetch, split, shortest, stream_context, sink));
  }

  std::vector<Json> written(const std::string& name) const {
    // Rows the sink took, committed or not.
    auto s = sink.stream(name);
    std::vector<Json> out = s.rows;
    out.insert(out.end(), s.pending.begin(), s.pending.end());
    return out;
  }

  FakeProvider provider;
  // The job's own spool folder: the system-wide one is shared with every
  // other test process running at once.
  test::TempDir spool;
  std::shared_ptr<test_support::MemoryUsageStore> store;
  std::shared_ptr<limits::Limiter> limiter;
  std::shared_ptr<run::Job> job;
  template_::Templates templates;
  http::Counters counters;
  std::unique_ptr<limits::JobLimits> limits;
  run::Redactor redactor;
  events::CollectingEvents events;
  test::RecordingSink sink;
  std::atomic<std::uint64_t> rows{0};
  std::unique_ptr<http::Client> client;
  std::unique_ptr<run::StreamTask> task;
  std::unique_ptr<run::SinkTarget> target;
  Json stream_context;
  std::unique_ptr<run::Fetch> fetch;
};

std::string ids(const std::vector<Json>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += ",";
    auto it = r.find("id");
    out += it == r.end() ? "?" : (it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out;
}

std::string stream_yaml(std::string_view name, std::string_view rest) {
  return fmt::format("  {}: {{display_name: {}, fetch_method: cursor_rest, output: {{schema: shop/{}}}, {}}}\n", name,
                     name, name, rest);
}

std::string error_of(const run::Step<run::SliceRead>& r) {
  if (r) return "ok";
  if (r.error().is_canceled()) return "canceled";
  if (const auto* s = r.error().split_reason()) return "split: " + *s;
  return r.error().error()->message;
}

TEST(RunReadsPaging, EveryPaginatorKindReadsToItsEnd) {
  struct Case {
    const char* name;
    const char* paginator;
    std::function<Reply(const Call&)> answer;
    const char* ids;
    const char* queries;
  } cases[] = {
      {"next_url", "{type: next_url, from: '{{ response.next }}'}",
       [](const Call& c) {
         if (c.query.empty())
           return Reply::json(200, R"({"data":[{"id":1},{"id":2}],"next":"https://api.example.test/v1/s?p=2"})");
         return Reply::json(200, R"({"data":[{"id":3}],"next":""})");
       },
       "1,2,3", "|p=2"},
      // Links written relative to the page that gave them (a Link header's
      // may be): from the site's root, then a query alone.
      {"next_url relative", "{type: next_url, from: '{{ response.next }}'}",
       [](const Call& c) {
         if (c.query.empty()) return Reply::json(200, R"({"data":[{"id":1}],"next":"/v1/s?p=2"})");
         if (c.query == "p=2") return Reply::json(200, R"({"data":[{"id":2}],"next":"?p=3"})");
         return Reply::json(200, R"({"data":[{"id":3}],"next":""})");
       },
       "1,2,3", "|p=2|p=3"},
      // A link relative to a page reached by its whole address is on that
      // page: beside it, on its own path.
      {"next_url relative to a later page", "{type: next_url, from: '{{ response.next }}'}",
       [](const Call& c) {
         if (c.query.empty())
           return Reply::json(200, R"({"data":[{"id":1}],"next":"https://api.example.test/v2/t?p=2"})");
         if (c.path == "/v2/t") return Reply::json(200, R"({"data":[{"id":2}],"next":"more?p=3"})");
         if (c.path == "/v2/more") return Reply::json(200, R"({"data":[{"id":3}],"next":""})");
         return Reply::json(200, R"({"data":[{"id":9}],"next":""})");
       },
       "1,2,3", "|p=2|p=3"},
      {"cursor", "{type: cursor, token: '{{ response.after }}', params: {after: '{{ page.token }}'}}",
       [](const Call& c) {
         if (c.query.empty()) return Reply::json(200, R"({"data":[{"id":1}],"after":"c2"})");
         return Reply::json(200, R"({"data":[{"id":2}]})");
       },
       "1,2", "|after=c2"},
      {"page", "{type: page, param: page, size_param: per, size: 2}",
       [](const Call& c) {
         if (c.query.find("page=1") != std::string::npos) return Reply::json(200, R"({"data":[{"id":1},{"id":2}]})");
         return Reply::json(200, R"({"data":[{"id":3}]})");
       },
       "1,2,3", "page=1&per=2|page=2&per=2"},
      {"offset", "{type: offset, param: skip, limit_param: take, limit: 2}",
       [](const Call& c) {
         if (c.query.find("skip=0") != std::string::npos) return Reply::json(200, R"({"data":[{"id":1},{"id":2}]})");
         if (c.query.find("skip=2") != std::string::npos) return Reply::json(200, R"({"data":[{"id":3},{"id":4}]})");
         return Reply::json(200, R"({"data":[]})");
       },
       "1,2,3,4", "skip=0&take=2|skip=2&take=2|skip=4&take=2"},
      // A cursor handed back as sent still moves on when the request also
      // carries the page number (a session read page by page).
      {"cursor and page number",
       "{type: cursor, token: '{{ response.session }}', params: {session: '{{ page.token }}', page: '{{ page.number "
       "}}'}}",
       [](const Call& c) {
         if (c.query.empty()) return Reply::json(200, R"({"data":[{"id":1}],"session":"s1"})");
         if (c.query == "session=s1&page=1") return Reply::json(200, R"({"data":[{"id":2}],"session":"s1"})");
         return Reply::json(200, R"({"data":[{"id":3}],"session":""})");
       },
       "1,2,3", "|session=s1&page=1|session=s1&page=2"},
      // A cursor that moves on may meet the same records again (a page of
      // events sharing one timestamp, asked for from just past it).
      {"cursor over the same records",
       "{type: cursor, token: '{{ response.after }}', params: {after: '{{ page.token }}'}}",
       [](const Call& c) {
         if (c.query.empty()) return Reply::json(200, R"({"data":[{"id":1}],"after":"c2"})");
         if (c.query == "after=c2") return Reply::json(200, R"({"data":[{"id":1}],"after":"c3"})");
         return Reply::json(200, R"({"data":[{"id":1}]})");
       },
       "1,1,1", "|after=c2|after=c3"},
  };
  for (const auto& c : cases) {
    Harness h(
        "streams:\n" +
        stream_yaml("s", fmt::format("request: {{url: /v1/s}}, records: {{path: data}}, paginator: {}", c.paginator)));
    h.provider.script(c.answer);
    h.stream("s");
    auto r = h.read();
    ASSERT_TRUE(r) << c.name << ": " << error_of(r);
    EXPECT_EQ(ids(h.written("s")), c.ids) << c.name;
    std::vector<std::string> qs;
    for (const auto& call : h.provider.calls()) qs.push_back(call.query);
    EXPECT_EQ(fmt::format("{}", fmt::join(qs, "|")), c.queries) << c.name;
    EXPECT_EQ(r->rows, std::string(c.ids).size() / 2 + 1) << c.name;
  }
}

TEST(RunReadsPaging, RecordRulesAndPageLimits) {
  struct Case {
    const char* rest;
    std::optional<std::uint64_t> max_pages;
    const char* ids;
    std::size_t calls;
    bool truncated;
  } cases[] = {
      // A filter that keeps nothing of a page does not end the paging.
      {"records: {path: data, filter: 'record.id > 2'}", std::nullopt, "3", 2, false},
      // An answer `when` refuses gives no records, and the token it names
      // still leads on.
      {"records: {path: data, when: 'response.ok'}", std::nullopt, "", 2, false},
      {"records: {path: data, field: node}", std::nullopt, "n1,n2,n3", 2, false},
      {"records: {path: data}", std::uint64_t{1}, "1,2", 1, true},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", fmt::format("request: {{url: /v1/s}}, {}, paginator: "
                                                          "{{type: cursor, token: '{{{{ response.after }}}}', "
                                                          "params: {{after: '{{{{ page.token }}}}'}}}}",
                                                          c.rest)));
    h.provider.script([](const Call& call) {
      if (call.query.empty()) {
        return Reply::json(200, R"({"data":[{"id":1,"node":{"id":"n1"}},{"id":2,"node":{"id":"n2"}}],"after":"x"})");
      }
      return Reply::json(200, R"({"data":[{"id":3,"node":{"id":"n3"}}]})");
    });
    run::StreamRun settings;
    settings.max_pages = c.max_pages;
    h.stream("s", settings);
    auto r = h.read();
    ASSERT_TRUE(r) << c.rest << ": " << error_of(r);
    EXPECT_EQ(ids(h.written("s")), c.ids) << c.rest;
    EXPECT_EQ(h.provider.call_count(), c.calls) << c.rest;
    EXPECT_EQ(r->truncated, c.truncated) << c.rest;
  }
}

// A record that holds nothing, or null, where `field` points is dropped
// before the paginator sees the page: the page's last record is the last
// one kept, so a token read from it leads on, where the null taken for the
// last record ended the paging and the later pages were never read.
TEST(RunReadsPaging, ARecordWithoutItsFieldIsDroppedBeforeThePageTurns) {
  Harness h("streams:\n" + stream_yaml("s",
                                       "request: {url: /v1/s}, records: {path: data, field: node}, paginator: "
                                       "{type: cursor, token: '{{ page.last.id }}', params: {after: '{{ page.token "
                                       "}}'}}"));
  h.provider.script([](const Call& call) {
    if (call.query.empty()) {
      return Reply::json(200, R"({"data":[{"node":{"id":"n1"}},{"other":1},{"node":null}]})");
    }
    if (call.query == "after=n1") return Reply::json(200, R"({"data":[{"node":{"id":"n2"}}]})");
    return Reply::json(200, R"({"data":[]})");
  });
  h.stream("s", run::StreamRun{});
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "n1,n2");
  EXPECT_EQ(r->rows, 2u);
}

// The Graph API may answer an empty page that still names the next one
// ("Paginated Results": a page filtered for privacy); the rows behind it are
// read, where the read ended there and reported them none.
TEST(RunReadsPaging, AnEmptyPageThatNamesTheNextLeadsOn) {
  Harness h("streams:\n" +
            stream_yaml("s",
                        "request: {url: /v1/s}, records: {path: data}, paginator: {type: cursor, token: \"{{ "
                        "response.paging.cursors.after if response.paging is defined and response.paging.next else "
                        "'' }}\", params: {after: '{{ page.token }}'}}"));
  h.provider.script([](const Call& call) {
    if (call.query.empty()) {
      return Reply::json(
          200,
          R"({"data":[],"paging":{"cursors":{"before":"E0","after":"E0"},"next":"https://graph.test/s?after=E0"}})");
    }
    if (call.query == "after=E0") {
      return Reply::json(200, R"({"data":[{"id":1},{"id":2}],"paging":{"cursors":{"before":"A","after":"B"},)"
                              R"("next":"https://graph.test/s?after=B"}})");
    }
    return Reply::json(200, R"({"data":[],"paging":{"cursors":{"before":"B","after":"B"}}})");
  });
  h.stream("s", run::StreamRun{});
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "1,2");
  EXPECT_EQ(h.provider.call_count(), 3u);
}

// An empty page that names itself as the next is the last, however its
// link is written: written relative to it, it failed the read saying the
// link repeated, and the window's rows were lost with it.
TEST(RunReadsPaging, AnEmptyPageThatNamesItselfEndsTheRead) {
  for (std::string self : {"https://api.example.test/v1/s?p=2", "/v1/s?p=2", "s?p=2", "?p=2"}) {
    Harness h("streams:\n" + stream_yaml("s",
                                         "request: {url: /v1/s}, records: {path: data}, paginator: {type: next_url, "
                                         "from: '{{ response.next or \"\" }}'}"));
    h.provider.script([self](const Call& c) {
      if (c.query.empty()) {
        return Reply::json(200, R"({"data":[{"id":1}],"next":"https://api.example.test/v1/s?p=2"})");
      }
      return Reply::json(200, R"({"data":[],"next":")" + self + R"("})");
    });
    h.stream("s");
    auto r = h.read();
    EXPECT_EQ(error_of(r), "ok") << self;
    EXPECT_EQ(ids(h.written("s")), "1") << self;
    EXPECT_EQ(h.provider.call_count(), 2u) << self;
  }
}

// Empty pages that name each other in a ring were read until the sync was
// canceled; the read now fails as a repeated cursor does.
TEST(RunReadsPaging, EmptyPagesThatNameEachOtherFailTheRead) {
  Harness h("streams:\n" +
            stream_yaml("s",
                        "request: {url: /v1/s}, records: {path: data}, paginator: {type: cursor, token: \"{{ "
                        "response.paging.cursors.after if response.paging.next else '' }}\", params: {after: '{{ "
                        "page.token }}'}}"));
  h.provider.script([](const Call& call) {
    const std::string to = call.query == "after=S1" ? "S2" : "S1";
    return Reply::json(200, R"({"data":[],"paging":{"cursors":{"after":")" + to +
                                R"("},"next":"https://graph.test/s?after=)" + to + R"("}})");
  });
  h.stream("s", run::StreamRun{});
  auto r = h.read();
  ASSERT_FALSE(r);
  EXPECT_NE(error_of(r).find("repeated the same cursor token (S1) during pagination."), std::string::npos)
      << error_of(r);
  EXPECT_EQ(h.provider.call_count(), 3u);
}

// Cursors that lead back to a page already read, each page with records,
// read the same pages again and again (their rows each time) until the
// request budget ran out; the read now fails when a cursor comes round
// again, and a cursor sent again with another page number still moves on.
TEST(RunReadsPaging, CursorsThatComeRoundAgainFailTheRead) {
  struct Case {
    const char* name;
    const char* params;
    std::map<std::string, std::string> next;  // the cursor each page names, by the one it was asked with
    const char* error;
    const char* ids;
    std::size_t calls;
  } cases[] = {
      {"A leads to B and back",
       "{after: '{{ page.token }}'}",
       {{"", "A"}, {"A", "B"}, {"B", "A"}},
       "Shop repeated the same cursor token (A) during pagination.",
       "",
       3},
      {"three pages in a ring",
       "{after: '{{ page.token }}'}",
       {{"", "A"}, {"A", "B"}, {"B", "C"}, {"C", "A"}},
       "Shop repeated the same cursor token (A) during pagination.",
       "",
       4},
      {"the page number tells them apart",
       "{after: '{{ page.token }}', n: '{{ page.number }}'}",
       {{"", "A"}, {"A", "B"}, {"B2", "A"}, {"A3", "B"}, {"B4", "A"}, {"A5", ""}},
       "ok",
       "1,A,B,A,B,A",
       6},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" +
              stream_yaml("s", fmt::format("request: {{url: /v1/s}}, records: {{path: data}}, paginator: {{type: "
                                           "cursor, token: '{{{{ response.next }}}}', params: {}}}",
                                           c.params)));
    auto next = c.next;
    h.provider.script([next](const Call& call) {
      // The query's values by name: "after=A&n=2" asks for A on page 2.
      std::map<std::string, std::string> q;
      std::size_t at = 0;
      while (at < call.query.size()) {
        std::size_t amp = std::min(call.query.find('&', at), call.query.size());
        std::string part = call.query.substr(at, amp - at);
        std::size_t eq = part.find('=');
        if (eq != std::string::npos) q[part.substr(0, eq)] = part.substr(eq + 1);
        at = amp + 1;
      }
      const std::string sent = q["after"];
      auto it = next.find(sent + (q["n"].empty() || q["n"] == "0" || q["n"] == "1" ? "" : q["n"]));
      const std::string id = sent.empty() ? "1" : sent;
      return Reply::json(
          200, R"({"data":[{"id":")" + id + R"("}],"next":")" + (it == next.end() ? "" : it->second) + R"("})");
    });
    run::StreamRun settings;
    settings.max_pages = 8;
    h.stream("s", settings);
    auto r = h.read();
    EXPECT_EQ(error_of(r), c.error) << c.name;
    EXPECT_EQ(h.provider.call_count(), c.calls) << c.name;
    if (r) {
      EXPECT_EQ(ids(h.written("s")), c.ids) << c.name;
    }
  }
}

TEST(RunReadsPaging, FaultsEndTheRead) {
  struct Case {
    const char* rest;
    std::function<Reply(const Call&)> answer;
    const char* error;
  } cases[] = {
      {"paginator: {type: next_url, from: '{{ response.next }}'}",
       [](const Call&) {
         return Reply::json(200, R"({"data":[{"id":1}],"next":"https://api.example.test/v1/s?again=1"})");
       },
       "Shop repeated the same next_url (https://api.example.test/v1/s) during pagination."},
      {"paginator: {type: next_url, from: '{{ response.next }}', same_path: true}",
       [](const Call&) {
         return Reply::json(200, R"({"data":[{"id":1}],"next":"https://api.example.test/v2/other"})");
       },
       "Shop returned a next_url on path /v2/other, expected /v1/s."},
      {"paginator: {type: cursor, token: '{{ response.after }}'}",
       [](const Call&) { return Reply::json(200, "not json"); }, "Shop sent a response that is not JSON."},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" +
              stream_yaml("s", fmt::format("request: {{url: /v1/s}}, records: {{path: data}}, {}", c.rest)));
    h.provider.script(c.answer);
    h.stream("s");
    auto r = h.read();
    EXPECT_EQ(error_of(r), c.error) << c.rest;
    EXPECT_TRUE(h.written("s").empty()) << "rows buffered when a read fails are dropped";
  }
}

// A paginator whose next request is the one just sent, or whose provider
// answers each page with the records of the page before, would read the same
// page until the request budget ran out: the read fails after that page, the
// records read both from the answer's document and as JSON values.
TEST(RunReadsPaging, AReadThatCannotAdvanceFails) {
  struct Case {
    const char* records;
    const char* paginator;
    const char* answer;
    const char* error;
  } cases[] = {
      {"{path: data}",
       "{type: cursor, token: '{{ response.next }}', params: {after: '{{ page.token }}'}, stop_when: 'not "
       "response.has_more'}",
       R"({"data":[{"id":1},{"id":2}],"has_more":true,"next":"0"})",
       "Shop repeated the same cursor token (0) during pagination."},
      {"{path: data, filter: 'record.id > 1'}",
       "{type: cursor, token: '{{ response.next }}', json: {after: '{{ page.token }}'}}",
       R"({"data":[{"id":1},{"id":2}],"next":"0"})", "Shop repeated the same cursor token (0) during pagination."},
      {"{path: data}", "{type: page, param: page}", R"({"data":[{"id":1,"n":{"a":[1.5,true,null]}},{"id":2}]})",
       "Shop repeated the same records (page=2) during pagination."},
      {"{path: data, filter: 'record.id > 1'}", "{type: page, param: page, start: 0, stop_when: 'false'}",
       R"({"data":[{"id":1,"n":{"a":[1.5,true,null]}},{"id":2}]})",
       "Shop repeated the same records (page=1) during pagination."},
      {"{path: data}", "{type: offset, param: skip, limit_param: take, limit: 2}", R"({"data":[{"id":1},{"id":2}]})",
       "Shop repeated the same records (skip=2) during pagination."},
      {"{path: data, field: node}", "{type: offset, param: skip, limit_param: take, limit: 2, location: json}",
       R"({"data":[{"node":{"id":"a"}},{"node":{"id":"b"}}]})",
       "Shop repeated the same records (skip=2) during pagination."},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", fmt::format("request: {{url: /v1/s}}, records: {}, paginator: {}",
                                                          c.records, c.paginator)));
    std::string answer = c.answer;
    h.provider.script([answer](const Call&) { return Reply::json(200, answer); });
    // A page limit ends a loop the guard would miss.
    run::StreamRun settings;
    settings.max_pages = 5;
    h.stream("s", settings);
    auto r = h.read();
    EXPECT_EQ(error_of(r), c.error) << c.records << " " << c.paginator;
    EXPECT_EQ(h.provider.call_count(), 2u) << c.records << " " << c.paginator;
    EXPECT_TRUE(h.written("s").empty()) << "rows buffered when a read fails are dropped";
  }
}

TEST(RunReadsPaging, TheFirstPageMayAskForSmallerWindows) {
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"));
  h.provider.script([](const Call&) { return Reply::json(413, R"({"error":"too much, token sekret-token"})"); });
  h.stream("s");
  manifest::sections::SplitSpec split;
  split.on_status = {413};
  auto r = h.read(&split);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().split_reason());
  EXPECT_EQ(r.error().split_reason()->find("sekret-token"), std::string::npos) << *r.error().split_reason();

  Harness says("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"));
  says.provider.script([](const Call&) { return Reply::json(200, R"({"data":[],"truncated":true})"); });
  says.stream("s");
  manifest::sections::SplitSpec when;
  when.when = "response.truncated";
  EXPECT_EQ(error_of(says.read(&when)), "split: the first page says response.truncated");
  EXPECT_EQ(error_of(says.read(nullptr, &when)),
            "split: the first page says response.truncated at the shortest window: read in slices");
}

// A split on a status with `when` beside it splits only on the refusals
// whose answer `when` holds for; the provider's other refusals of that
// status stay what they are.
TEST(RunReadsPaging, AStatusSplitsOnlyTheRefusalsItsWhenNames) {
  manifest::sections::SplitSpec split;
  split.on_status = {400};
  split.when = "response.name == 'RESULTSET_TOO_LARGE'";
  struct Case {
    std::string body;
    bool splits;
  } cases[] = {
      {R"({"name":"RESULTSET_TOO_LARGE","message":"Result set size is greater than the maximum limit."})", true},
      {R"({"name":"INVALID_REQUEST","message":"Request is not well-formed."})", false},
      {"not json", false},
      // An answer nested past any answer's depth is no JSON to `when`.
      {std::string(200000, '[') + std::string(200000, ']'), false},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"));
    std::string body = c.body;
    h.provider.script([body](const Call&) { return Reply::json(400, body); });
    h.stream("s");
    auto r = h.read(&split);
    ASSERT_FALSE(r) << c.body.substr(0, 80);
    EXPECT_EQ(r.error().split_reason() != nullptr, c.splits)
        << c.body.substr(0, 80) << ": " << error_of(r).substr(0, 200);
  }
  // A first page that is read is judged by `when` as ever.
  Harness ok("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"));
  ok.provider.script([](const Call&) { return Reply::json(200, R"({"data":[{"id":1}]})"); });
  ok.stream("s");
  ASSERT_TRUE(ok.read(&split));
  EXPECT_EQ(ok.written("s").size(), 1u);
}

TEST(RunReadsMemory, APageLargerThanTheBudgetIsRefused) {
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"), 4 * kMiB);
  std::string big = R"({"data":[{"id":1,"pad":")" + std::string(700 * 1024, 'x') + R"("}]})";
  h.provider.script([&](const Call&) { return Reply::json(200, big); });
  h.stream("s");
  auto r = h.read();
  EXPECT_EQ(error_of(r).substr(0, 15), "The data needs ");
  EXPECT_NE(error_of(r).find("more than this job's memory budget of 4 MB."), std::string::npos);
}

// Rows made straight from a page's document are charged as each is made (8
// bytes per byte of its share of the page), and their slice is written right
// after the row that brings it to 10,000 rows or to its budget (a quarter of
// the job's memory), then once more at the end of the read: within a page, at
// a page's end, across pages.
TEST(RunReadsMemory, ASliceIsWrittenAfterTheRowThatFillsIt) {
  struct Case {
    std::uint64_t memory;
    int pages;
    int per_page;
  } cases[] = {
      {64 * kMiB, 3, 4000},  // by count, within the third page
      {64 * kMiB, 2, 5000},  // by count, at the last page's last row
      {1 * kMiB, 4, 150},    // by budget, within pages
      {2 * kMiB, 3, 777},    // by budget, in some other place of each page
      {64 * kMiB, 1, 1},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s",
                                         "request: {url: /v1/s}, records: {path: data}, paginator: {type: cursor, "
                                         "token: '{{ response.next }}', params: {after: '{{ page.token }}'}}, "
                                         "transform: {columns: {id: {from: id}, name: {from: n.name}}}"),
              c.memory);
    std::vector<std::string> bodies;
    for (int p = 0; p < c.pages; ++p) {
      Json data = Json::array();
      for (int i = 0; i < c.per_page; ++i) {
        data.push_back({{"id", p * c.per_page + i}, {"n", {{"name", std::string(std::size_t(i % 13), 'x')}}}});
      }
      Json body = {{"data", data}};
      if (p + 1 < c.pages) body["next"] = std::to_string(p + 1);
      bodies.push_back(body.dump());
    }
    h.provider.script([&](const Call& call) {
      auto at = call.query.find("after=");
      return Reply::json(200, bodies[at == std::string::npos ? 0 : std::stoul(call.query.substr(at + 6))]);
    });
    h.stream("s");
    // The stream's column program, as the run compiles it.
    auto program = columns::Program::compile(
        h.find("s").transform->columns,
        [](std::string_view text) -> std::expected<std::string, error::IngestError> { return std::string(text); });
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->batches());
    h.fetch->program = &*program;
    auto r = h.read();
    ASSERT_TRUE(r) << error_of(r);
    // The same rule, row by row.
    const std::uint64_t budget = run::slice_budget(c.memory);
    std::vector<std::uint64_t> expected;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    for (const auto& body : bodies) {
      const std::uint64_t each = 8 * std::max<std::uint64_t>(body.size() / std::uint64_t(c.per_page), 1);
      for (int i = 0; i < c.per_page; ++i) {
        ++rows;
        bytes += each;
        if (rows >= run::kSliceRows || bytes >= budget) {
          expected.push_back(rows);
          rows = 0;
          bytes = 0;
        }
      }
    }
    expected.push_back(rows);
    EXPECT_EQ(fmt::format("{}", fmt::join(h.sink.stream("s").slices, ",")), fmt::format("{}", fmt::join(expected, ",")))
        << c.memory << " " << c.pages << "x" << c.per_page;
    EXPECT_EQ(h.written("s").size(), std::size_t(c.pages * c.per_page));
    EXPECT_EQ(h.job->memory->used(), 0u) << "every row's memory is given back";
  }
}

// The process's peak resident size so far. Under CTest each case runs in a
// process of its own, so its growth over a case is the case's own.
std::uint64_t peak_resident() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A generated body: `prefix`, then `fill` repeated.
std::function<void(std::uint64_t, char*, std::size_t)> filler(std::string prefix, std::string fill) {
  return [prefix = std::move(prefix), fill = std::move(fill)](std::uint64_t at, char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = at + i;
      out[i] = k < prefix.size() ? prefix[k] : fill[(k - prefix.size()) % fill.size()];
    }
  };
}

TEST(RunReadsMemory, AHugePageIsRefusedAsItArrivesNeverHeldWhole) {
  // 300 MB under a 1 MiB budget: refused at its declared length, or, without
  // one, at the piece that passes the budget; either way the process holds
  // no more than a few pieces of it.
  constexpr std::uint64_t kHuge = 300'000'000;
  struct Case {
    const char* name;
    bool declared;
    const char* error;
  } cases[] = {
      {"declared", true, "The data needs 2289 MB, more than this job's memory budget of 1 MB."},
      {"undeclared", false, "The data needs 2 MB, more than this job's memory budget of 1 MB."},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"), 1 * kMiB);
    h.provider.script([&](const Call&) {
      return Reply{.status = 200,
                   .headers = {{"Content-Type", "application/json"}},
                   .generated = kHuge,
                   .generate = filler(R"({"data":[)", R"({"id":1},)"),
                   .until_close = !c.declared};
    });
    h.stream("s");
    const std::uint64_t before = peak_resident();
    auto r = h.read();
    const std::uint64_t grown = peak_resident() - before;
    EXPECT_EQ(error_of(r), c.error) << c.name;
    EXPECT_LT(grown, 8 * kMiB) << c.name << ": the process's peak grew by " << grown / 1024 << " KiB";
    EXPECT_LE(h.job->memory->peak(), 1 * kMiB) << c.name;
    EXPECT_EQ(h.job->memory->used(), 0u) << c.name;
    EXPECT_LT(h.provider.body_bytes_sent(), 64 * kMiB) << c.name << ": the transfer stopped early";
  }
}

// Answers the first page of partition `v` only once partition `v + 1` was
// answered (the last one at once): first pages finish in reverse order.
struct Reverse {
  std::mutex mutex;
  std::condition_variable cv;
  int answered_from = 5;  // the lowest value answered so far
  int in_flight = 0;
  int most_in_flight = 0;
};

TEST(RunReadsPartitions, RowsKeepTheListOrderWhateverOrderPagesArrive) {
  Harness h("streams:\n" + stream_yaml("s",
                                       "each: {values: [1, 2, 3, 4]}, request: {url: '/v1/p/{{ partition }}'}, "
                                       "records: {path: data}"));
  Reverse order;
  h.provider.script([&](const Call& c) {
    int v = std::stoi(c.path.substr(c.path.rfind('/') + 1));
    std::unique_lock lock(order.mutex);
    ++order.in_flight;
    order.most_in_flight = std::max(order.most_in_flight, order.in_flight);
    order.cv.notify_all();
    // All four first pages are asked for at once, then answered last first.
    order.cv.wait_for(lock, 10s, [&] { return order.most_in_flight == 4 && order.answered_from == v + 1; });
    order.answered_from = v;
    --order.in_flight;
    order.cv.notify_all();
    return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}a"}},{{"id":"{}b"}}]}})", v, v));
  });
  h.stream("s");
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "1a,1b,2a,2b,3a,3b,4a,4b");
  EXPECT_EQ(order.most_in_flight, 4);
}

TEST(RunReadsPartitions, AtMostFourContextsAreInProgress) {
  Harness h("streams:\n" + stream_yaml("s",
                                       "each: {values: [1, 2, 3, 4, 5, 6]}, request: {url: '/v1/p/{{ partition }}'}, "
                                       "records: {path: data}"));
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  h.provider.script([&](const Call& c) {
    int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    std::this_thread::sleep_for(20ms);
    --in_flight;
    return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}"}}]}})", c.path.substr(c.path.rfind('/') + 1)));
  });
  h.stream("s");
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "1,2,3,4,5,6");
  EXPECT_LE(most.load(), 4);
}

TEST(RunReadsPartitions, ATrialRunsPageLimitBoundsEveryPartition) {
  Harness h("streams:\n" + stream_yaml("s",
                                       "each: {values: [a, b]}, request: {url: '/v1/p/{{ partition }}'}, "
                                       "records: {path: data}, paginator: {type: cursor, "
                                       "token: '{{ response.after }}', params: {after: '{{ page.token }}'}}"));
  h.provider.script([](const Call& c) {
    return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}"}}],"after":"more"}})", c.path.substr(6)));
  });
  run::StreamRun settings;
  settings.max_pages = 1;
  h.stream("s", settings);
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "a,b");
  EXPECT_EQ(h.provider.call_count(), 2u);
  EXPECT_TRUE(r->truncated);
}

TEST(RunReadsPartitions, AFailedFirstPageIsReportedInItsTurn) {
  Harness h("streams:\n" + stream_yaml("s",
                                       "each: {values: [a, b, c]}, request: {url: '/v1/p/{{ partition }}'}, "
                                       "records: {path: data}"));
  h.provider.script([](const Call& c) {
    if (c.path == "/v1/p/c") return Reply::json(200, "broken");
    return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}"}}]}})", c.path.substr(6)));
  });
  h.stream("s");
  EXPECT_EQ(error_of(h.read()), "Shop sent a response that is not JSON.");
  // The rows of the contexts before it were handed on first (the slice is
  // written only at the end, so none reached the sink).
  EXPECT_TRUE(h.written("s").empty());
}

// A context whose first page fails ends the read with it once the contexts
// before it are read; the first pages asked for the contexts after it are
// given up. They were waited for to their end, and a slow provider held the
// failure back until its last page of them had come.
TEST(RunReadsPartitions, AFailureGivesUpThePagesAskedAfterIt) {
  struct Case {
    const char* name;
    const char* rest;
    const char* failing;
  } cases[] = {
      {"values", "each: {values: [a, b, c, d, e]}, request: {url: '/v1/p/{{ partition }}'}", "/v1/p/a"},
      {"parent records",
       "parent: {request: {url: /v1/parents}, records: {path: data}}, request: {url: '/v1/p/{{ parent.id }}'}",
       "/v1/p/a"},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", fmt::format("{}, records: {{path: data}}", c.rest)));
    std::string failing = c.failing;
    h.provider.script([failing](const Call& call) {
      if (call.path == "/v1/parents") {
        return Reply::json(200, R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"}]})");
      }
      if (call.path == failing) return Reply::json(404, R"({"error":"no such thing"})");
      // A slow provider: each page takes six seconds to come whole.
      return Reply{.status = 200,
                   .headers = {{"Content-Type", "application/json"}},
                   .pieces = {R"({"data":[)", R"({"id":1})", "]}"},
                   .gap = std::chrono::seconds(3)};
    });
    h.stream("s");
    auto began = std::chrono::steady_clock::now();
    auto r = h.read();
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(error_of(r), R"(Shop returned 404: {"error":"no such thing"})") << c.name;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    EXPECT_TRUE(h.written("s").empty()) << c.name;
  }
}

// A list's read whose task is aborted (a job past its grace after a cancel,
// a connector test at the engine's stop) ends only once the first pages it
// asked ahead have ended: none goes on with the read's state and memory,
// which its frames let go as they unwind. Aborted while it waits for the
// first context's page, or while it writes that context and asks its next
// page.
TEST(RunReadsPartitions, AnAbortedReadEndsAfterThePagesItAskedAhead) {
  struct Case {
    const char* name;
    const char* waits;  // the request whose arrival the abort waits for
  } cases[] = {{"waiting for the first page", "/v1/p/d"}, {"writing the first context", "/v1/p/a?after=2"}};
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s",
                                         "each: {values: [a, b, c, d, e]}, request: {url: '/v1/p/{{ partition }}'}, "
                                         "records: {path: data}, paginator: {type: cursor, "
                                         "token: '{{ response.after }}', params: {after: '{{ page.token }}'}}"));
    const bool first_answers = std::string_view(c.waits).find("after") != std::string_view::npos;
    h.provider.script([first_answers](const Call& call) {
      if (first_answers && call.target == "/v1/p/a") return Reply::json(200, R"({"data":[{"id":"a1"}],"after":"2"})");
      // A page that stops short and stays silent: only giving it up ends it.
      return Reply{
          .status = 200, .headers = {{"Content-Type", "application/json"}}, .pieces = {R"({"data":[)"}, .stall = true};
    });
    h.stream("s");
    auto read = [](Harness& h) -> boost::asio::awaitable<int> {
      auto r = co_await run::read_slices(*h.fetch, nullptr, nullptr, h.stream_context, h.sink);
      co_return r ? 0 : 1;
    };
    auto task = rt::spawn_abortable(test_support::runtime(), read(h));
    const std::string waits = c.waits;
    auto asked = [&] {
      for (const auto& call : h.provider.calls()) {
        if (call.target == waits) return true;
      }
      return false;
    };
    for (int i = 0; i < 2000 && !asked(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(asked()) << c.name;
    task.abort_handle().abort();
    std::promise<std::pair<rt::TaskEnd, std::uint64_t>> ended;
    auto watcher = [](rt::JoinHandle<int> task, Harness& h,
                      std::promise<std::pair<rt::TaskEnd, std::uint64_t>>* out) -> boost::asio::awaitable<void> {
      auto end = co_await task.join();
      out->set_value({end.end, h.job->memory->used()});
    };
    auto result = ended.get_future();
    rt::co_spawn_detached(test_support::runtime(), watcher(std::move(task), h, &ended));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.name;
    auto [end, held] = result.get();
    EXPECT_EQ(end, rt::TaskEnd::Aborted) << c.name;
    EXPECT_EQ(held, 0u) << c.name << ": a page asked ahead still held memory when the read ended";
    EXPECT_TRUE(h.written("s").empty()) << c.name;
  }
}

TEST(RunReadsPartitions, ValuesInAPathStayInTheirSegment) {
  Harness h("streams:\n" +
            stream_yaml("s",
                        "each: {values: ['a/b', '../x?y=1']}, request: {url: '/v1/p/{{ partition }}/items'}, "
                        "records: {path: data}"));
  h.provider.script([](const Call&) { return Reply::json(200, R"({"data":[]})"); });
  h.stream("s");
  ASSERT_TRUE(h.read());
  // First pages are asked for together, so in any order.
  std::set<std::string> targets;
  for (const auto& c : h.provider.calls()) targets.insert(c.target);
  EXPECT_EQ(targets, (std::set<std::string>{"/v1/p/a%2Fb/items", "/v1/p/..%2Fx%3Fy=1/items"}));
}

TEST(RunReadsPartitions, EachFromAsksTheSink) {
  Harness h("streams:\n" +
            stream_yaml("s",
                        "each: {from: {stream: accounts, column: id}}, "
                        "request: {url: '/v1/a/{{ partition }}'}, records: {path: data}") +
            stream_yaml("accounts", "request: {url: /v1/accounts}"));
  h.provider.script(
      [](const Call& c) { return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}"}}]}})", c.path.substr(6))); });
  h.stream("s");
  EXPECT_EQ(error_of(h.read()), "This run can't read the accounts table, which s reads.");
  h.sink.values[{"accounts", "id"}] = {"x", "y"};
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "x,y");
}

TEST(RunReadsParents, OneChildReadPerParentRecordInOrder) {
  Harness h(
      "streams:\n" +
      stream_yaml("s",
                  "parent: {request: {url: /v1/parents}, records: {path: data}, "
                  "paginator: {type: cursor, token: '{{ response.after }}', params: {after: '{{ page.token }}'}}}, "
                  "request: {url: '/v1/parents/{{ parent.id }}/kids'}, records: {path: data}"));
  h.provider.script([](const Call& c) {
    if (c.path == "/v1/parents" && c.query.empty())
      return Reply::json(200, R"({"data":[{"id":"p1"},{"id":"p2"}],"after":"n"})");
    if (c.path == "/v1/parents") return Reply::json(200, R"({"data":[{"id":"p3"}]})");
    if (c.path == "/v1/parents/p2/kids") return Reply::json(200, R"({"data":[]})");
    std::string p = c.path.substr(12, 2);
    return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}.1"}},{{"id":"{}.2"}}]}})", p, p));
  });
  h.stream("s");
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "p1.1,p1.2,p3.1,p3.2");

  // A trial run's page limit bounds the parent reader too.
  Harness trial(
      "streams:\n" +
      stream_yaml("s",
                  "parent: {request: {url: /v1/parents}, records: {path: data}, "
                  "paginator: {type: cursor, token: '{{ response.after }}', params: {after: '{{ page.token }}'}}}, "
                  "request: {url: '/v1/parents/{{ parent.id }}/kids'}, records: {path: data}"));
  trial.provider.script([](const Call& c) {
    if (c.path == "/v1/parents") return Reply::json(200, R"({"data":[{"id":"p1"}],"after":"n"})");
    return Reply::json(200, R"({"data":[{"id":"k"}],"after":"more"})");
  });
  run::StreamRun settings;
  settings.max_pages = 1;
  trial.stream("s", settings);
  auto t = trial.read();
  ASSERT_TRUE(t) << error_of(t);
  EXPECT_EQ(trial.provider.call_count(), 2u);
  EXPECT_TRUE(t->truncated);
}

TEST(RunReadsParents, ChildrenInsideTheirParentNeedNoRequest) {
  struct Case {
    const char* embedded;
    const char* rows;
    std::size_t child_calls;
  } cases[] = {
      // Always the parent's own list; objects get their position.
      {"{records: items, only: true, index: pos}", R"([{"a":1,"pos":0},{"b":2,"pos":2}])", 0},
      // The list is complete only when the parent says so; else the child
      // stream is asked for.
      {"{records: items, when: 'parent.complete'}", R"([{"a":1},{"b":2}])", 0},
      {"{records: items, when: 'not parent.complete'}", R"([{"asked":true}])", 1},
      {"{records: missing, only: true}", "[]", 0},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" +
              stream_yaml("s", fmt::format("parent: {{request: {{url: /v1/parents}}, records: {{path: data}}, "
                                           "embedded: {}}}, request: {{url: '/v1/kids/{{{{ parent.id }}}}'}}, "
                                           "records: {{path: data}}",
                                           c.embedded)));
    h.provider.script([](const Call& call) {
      if (call.path == "/v1/parents") {
        return Reply::json(200, R"({"data":[{"id":7,"complete":true,"items":[{"a":1},5,{"b":2}]}]})");
      }
      return Reply::json(200, R"({"data":[{"asked":true}]})");
    });
    h.stream("s");
    auto r = h.read();
    ASSERT_TRUE(r) << c.embedded << ": " << error_of(r);
    EXPECT_EQ(Json(h.written("s")).dump(), c.rows) << c.embedded;
    EXPECT_EQ(h.provider.call_count(), 1 + c.child_calls) << c.embedded;
  }
}

TEST(RunReadsLookups, RecordsAreCompletedBeforeTheyBecomeRows) {
  Harness h(
      "streams:\n" +
      stream_yaml("s",
                  "request: {url: /v1/orders}, records: {path: data}, "
                  "lookup: {batch: 2, id: owner, request: {method: POST, url: /v1/owners, "
                  "json: {ids: '{{ lookup.inputs | map(attribute=\"id\") | join(\",\") }}'}}, "
                  "results: '', in_order: {status: code, body: body, retries: 0}, whole: true, into: owner_data}"));
  h.provider.script([](const Call& c) {
    if (c.path == "/v1/orders")
      return Reply::json(200, R"({"data":[{"id":1,"owner":"a"},{"id":2,"owner":"b"},{"id":3,"owner":"a"}]})");
    if (c.body.find("\"a,b\"") != std::string::npos) {
      return Reply::json(200,
                         R"([{"code":200,"body":"{\"name\":\"Ann\"}"},{"code":404,"body":"no owner sekret-token"}])");
    }
    return Reply::json(200, R"([{"code":200,"body":"{\"name\":\"Ann\"}"}])");
  });
  h.stream("s");
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  auto rows = h.written("s");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(), R"({"id":1,"owner":"a","owner_data":{"name":"Ann"}})");
  EXPECT_EQ(rows[1].dump(), R"({"id":2,"owner":"b"})");
  auto logs = h.events.of("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "warn");
  EXPECT_EQ(logs[0]["message"].get<std::string>().find("sekret-token"), std::string::npos);
}

TEST(RunReadsCancel, APageWaitEndsWhenTheJobIsCancelled) {
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"));
  std::mutex m;
  std::condition_variable cv;
  bool asked = false;
  bool release = false;
  h.provider.script([&](const Call&) {
    std::unique_lock lock(m);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
    return Reply::json(200, R"({"data":[{"id":1}]})");
  });
  h.stream("s");
  std::thread canceller([&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] { return asked; });
    h.job->stop->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = h.read();
  canceller.join();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(error_of(r), "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunReadsCancel, AMemoryWaitEndsWhenTheJobIsCancelled) {
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"), 4 * kMiB);
  h.provider.script([](const Call&) {
    return Reply::json(200, R"({"data":[{"id":1,"pad":")" + std::string(64 * 1024, 'x') + R"("}]})");
  });
  h.stream("s");
  // Other work of the job holds nearly all of its memory.
  memory::Reservation other(h.job->memory);
  ASSERT_TRUE(other.try_grow(4 * kMiB - 8 * 1024));
  std::thread canceller([&] {
    while (h.provider.call_count() == 0) std::this_thread::yield();
    h.job->stop->store(true);
  });
  auto r = h.read();
  canceller.join();
  EXPECT_EQ(error_of(r), "canceled");
}

TEST(RunReadsMemory, AReadNeverWaitsForThePagesItHoldsItself) {
  // The parent page holds most of the budget; its child's page cannot fit
  // beside it, and nothing else could ever give memory back.
  Harness h("streams:\n" + stream_yaml("s",
                                       "parent: {request: {url: /v1/parents}, records: {path: data}}, "
                                       "request: {url: '/v1/kids/{{ parent.id }}'}, records: {path: data}"),
            4 * kMiB);
  std::string pad(300 * 1024, 'x');
  h.provider.script([&](const Call& c) {
    if (c.path == "/v1/parents") return Reply::json(200, R"({"data":[{"id":"p","pad":")" + pad + R"("}]})");
    return Reply::json(200, R"({"data":[{"id":"k","pad":")" + pad + R"("}]})");
  });
  h.stream("s");
  auto r = h.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_of(r).substr(0, 15), "The data needs ");
}

TEST(RunReadsMemory, PagesReadAheadMakeRoomForTheContextBeingWritten) {
  // Each first page holds about 1.2 MiB of a 4 MiB budget: three read ahead
  // leave no room for the rows of the first, so they are given back and
  // asked for again in their turn.
  Harness h("streams:\n" + stream_yaml("s",
                                       "each: {values: [1, 2, 3, 4]}, request: {url: '/v1/p/{{ partition }}'}, "
                                       "records: {path: data}"),
            4 * kMiB);
  std::string pad(150 * 1024, 'x');
  std::mutex m;
  std::condition_variable cv;
  int others = 0;
  bool first_answered = false;
  h.provider.script([&](const Call& c) {
    std::string id = c.path.substr(6);
    std::unique_lock lock(m);
    // The first context's page comes last, once the read holds the others'
    // pages: more than the budget leaves for one more page.
    if (id == "1" && !first_answered) {
      for (auto end = std::chrono::steady_clock::now() + 60s;
           (others < 3 || h.job->memory->used() < 3 * kMiB) && std::chrono::steady_clock::now() < end;) {
        cv.wait_for(lock, 2ms);
      }
      first_answered = true;
    }
    if (id != "1" && c.query.empty()) ++others;
    cv.notify_all();
    return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}","pad":"{}"}}]}})", id, pad));
  });
  h.stream("s");
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "1,2,3,4");
  EXPECT_GT(h.provider.call_count(), 4u) << "some first pages were asked for again";
  EXPECT_EQ(h.job->memory->used(), 0u) << "every page and row gave its memory back";
}

// A growth that the read's own memory would make hopeless waits first for a
// page read ahead that is still arriving: once it has ended (here it gives
// up for want of memory) what it held is no longer the read's. Only with no
// such page left is the data said to need more than the budget.
TEST(RunReadsMemory, AGrowthWaitsForAPageStillArrivingBeforeCallingTheDataTooLarge) {
  auto job = memory::JobMemory::create(rt::executor(test_support::runtime()), 4 * kMiB);
  run::OwnMemory own;
  auto arriving = std::make_unique<memory::Reservation>(job);
  ASSERT_TRUE(arriving->try_grow(3 * kMiB));
  run::OwnHold held(&own);
  held.track(*arriving);
  int settles = 0;
  own.make_room = [] { return false; };
  own.settle = [&]() -> boost::asio::awaitable<bool> {
    ++settles;
    if (!arriving) co_return false;
    held.release();
    arriving.reset();
    co_return true;
  };
  std::atomic<bool> cancel{false};
  auto grow = [&](memory::Reservation& r, std::uint64_t more) {
    return boost::asio::co_spawn(rt::executor(test_support::runtime()),
                                 run::grow_within(r, more, 4 * kMiB, cancel, &own, nullptr), boost::asio::use_future)
        .get();
  };
  {
    memory::Reservation rows(job);
    auto grown = grow(rows, 2 * kMiB);
    ASSERT_TRUE(grown) << grown.error().message;
    EXPECT_TRUE(*grown);
    EXPECT_EQ(settles, 1);
    EXPECT_EQ(rows.bytes(), 2 * kMiB);
  }

  // What the read holds for good (nothing arriving) makes the wait hopeless at once.
  memory::Reservation kept(job);
  ASSERT_TRUE(kept.try_grow(3 * kMiB));
  run::OwnHold kept_held(&own);
  kept_held.track(kept);
  memory::Reservation more(job);
  auto refused = grow(more, 2 * kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The data needs 5 MB, more than this job's memory budget of 4 MB.");
  EXPECT_EQ(settles, 2);
}

TEST(RunReadsKeySlices, AWindowTooLargeIsReadAfterTheLastKey) {
  Harness h("streams:\n" + stream_yaml("s",
                                       "request: {url: /v1/s, params: {after: '{{ slice.after }}'}}, "
                                       "records: {path: data}"));
  h.provider.script([](const Call& c) {
    // The first slice starts after nothing (a null renders as None).
    if (c.query == "after=None") return Reply::json(200, R"({"data":[{"id":1},{"id":2}]})");
    if (c.query == "after=2") return Reply::json(200, R"({"data":[{"id":3}]})");
    return Reply::json(200, R"({"data":[],"big":true})");
  });
  h.stream("s");
  manifest::sections::SplitSpec shortest;
  shortest.when = "response.big";
  shortest.slices = manifest::sections::SliceSpec{"{{ record.id }}", 2};
  // The plain read asks for slices at its first page.
  h.provider.then(Reply::json(200, R"({"data":[],"big":true})"));
  auto r = h.read(nullptr, &shortest);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "1,2,3");
  std::vector<std::string> targets;
  for (const auto& c : h.provider.calls()) targets.push_back(c.target);
  EXPECT_EQ(fmt::format("{}", fmt::join(targets, " ")), "/v1/s /v1/s?after=None /v1/s?after=2");

  Harness same("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"));
  same.provider.then(Reply::json(200, R"({"data":[],"big":true})"));
  same.provider.script([](const Call&) { return Reply::json(200, R"({"data":[{"id":1},{"id":1}]})"); });
  same.stream("s");
  EXPECT_EQ(error_of(same.read(nullptr, &shortest)),
            "2 records in a row share the key 1, after which the next part of the read would start, so the read "
            "cannot go past them");
}

// With `each`, one value's first page that holds too much splits the whole
// window (its other values are read again in each half), and at the
// shortest window only that value is read in slices.
TEST(RunReadsKeySlices, AValueOfEachThatHoldsTooMuchSplitsTheWindowOrIsReadInSlices) {
  const std::string yaml =
      "streams:\n" + stream_yaml("s",
                                 "each: {values: [a, b]}, request: {url: '/v1/p/{{ partition }}', "
                                 "params: {after: '{{ slice.after if slice is defined else \"-\" }}'}}, "
                                 "records: {path: data}");
  auto answer = [](const Call& c) {
    if (c.target == "/v1/p/a?after=-") return Reply::json(200, R"({"data":[{"id":"a1"}]})");
    if (c.target == "/v1/p/b?after=-") return Reply::json(200, R"({"data":[],"big":true})");
    if (c.target == "/v1/p/b?after=None") return Reply::json(200, R"({"data":[{"id":"b1"},{"id":"b2"}]})");
    if (c.target == "/v1/p/b?after=b2") return Reply::json(200, R"({"data":[{"id":"b3"}]})");
    return Reply::json(404, R"({"error":"unexpected"})");
  };
  manifest::sections::SplitSpec rule;
  rule.when = "response.big";
  rule.slices = manifest::sections::SliceSpec{"{{ record.id }}", 2};

  Harness longer(yaml);
  longer.provider.script(answer);
  longer.stream("s");
  EXPECT_EQ(error_of(longer.read(&rule)), "split: the first page says response.big");

  Harness shortest(yaml);
  shortest.provider.script(answer);
  shortest.stream("s");
  auto r = shortest.read(nullptr, &rule);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(shortest.written("s")), "a1,b1,b2,b3");
}

TEST(RunReadsRecords, RecordsThatAreNotObjectsAreCountedOnTheJob) {
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"));
  h.provider.script([](const Call&) { return Reply::json(200, R"({"data":[{"id":1},7,"x",{"id":2}]})"); });
  h.stream("s");
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(h.written("s")), "1,2");
  auto logs = h.events.of("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], "s: 2 records were not JSON objects and were left out.");
}

// An export's line that holds no record (cut short, or not an object) is
// left out as a page's record would be, and said so; blank lines are no
// records at all.
TEST(RunReadsRecords, ExportLinesThatAreNotObjectsAreCountedOnTheJob) {
  for (const char* transform : {"", ", transform: {columns: {id: {from: id}}}"}) {
    SCOPED_TRACE(transform);
    Harness h("streams:\n" + stream_yaml("s", std::string("request: {url: /v1/export}, decode: ndjson") + transform));
    h.provider.script(
        [](const Call&) { return Reply{.status = 200, .body = "{\"id\":1}\n{\"id\":2,\"na\n\n  \n7\n{\"id\":3}\n"}; });
    h.stream("s");
    auto r = h.read();
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(ids(h.written("s")), "1,3");
    auto logs = h.events.of("log");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["message"], "s: 2 records were not JSON objects and were left out.");
  }
}

// WooCommerce pages its orders by number, sorted by the time each last
// changed ("List all orders",
// https://woocommerce.github.io/woocommerce-rest-api-docs/#list-all-orders:
// page, per_page, orderby modified, order asc or desc, date_modified_gmt
// without an offset). An order edited while a sync reads moves in that list; had it
// moved behind the pages still to come (oldest first), every later order
// would slip a place back and the first of the next page would never be
// served, below the cursor the read then takes. Newest first, the edited
// order moves ahead of the pages read: one order is served twice, and the
// edited one is newer than all that were read, so the next sync has it.
TEST(RunReadsPaging, AnOrderEditedWhileWooCommercePagesLosesNoOtherOrder) {
  auto shipped = catalog::find("woocommerce");
  ASSERT_TRUE(shipped);
  Harness h(WholeManifest{shipped->manifest});
  h.job->config =
      std::make_shared<const Json>(Json{{"store_url", "https://shop.example.com"}, {"start_date", "2026-01-01"}});
  h.job->secrets = run::json_object(R"({"consumer_key":"ck_1","consumer_secret":"cs_1"})");
  // 150 orders, a minute apart; order 50 is edited once the first page is
  // served.
  std::mutex m;
  std::map<int, int> minute;  // id -> minute of its last change
  for (int id = 1; id <= 150; ++id) minute[id] = id;
  int served = 0;
  h.provider.script([&](const Call& c) {
    if (c.path != "/wp-json/wc/v3/orders") return Reply{.status = 404};
    std::lock_guard lock(m);
    auto param = [&](std::string_view key) {
      for (std::size_t at = 0; at < c.query.size();) {
        auto end = c.query.find('&', at);
        auto pair = c.query.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (pair.starts_with(std::string(key) + "=")) return pair.substr(key.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return std::string();
    };
    std::vector<std::pair<int, int>> list;  // (minute, id)
    for (const auto& [id, at] : minute) list.emplace_back(at, id);
    std::sort(list.begin(), list.end());
    if (param("order") != "asc") std::reverse(list.begin(), list.end());
    const int page = std::stoi(param("page").empty() ? "1" : param("page"));
    Json out = Json::array();
    for (std::size_t i = (page - 1) * 100; i < list.size() && i < static_cast<std::size_t>(page) * 100; ++i) {
      out.push_back({{"id", list[i].second},
                     {"date_modified_gmt",
                      fmt::format("2026-12-30T{:02}:{:02}:00", 8 + list[i].first / 60, list[i].first % 60)}});
    }
    if (++served == 1) minute[50] = 200;
    return Reply::json(200, out.dump());
  });
  h.stream("orders");
  h.stream_context["cursor"] = "2026-12-01T00:00:00Z";
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  std::set<int> read;
  std::string newest;
  for (const auto& row : h.written("orders")) {
    read.insert(row["id"].get<int>());
    newest = std::max(newest, row["date_modified_gmt"].get<std::string>());
  }
  // Every order not read is newer than every one read.
  for (const auto& [id, at] : minute) {
    if (read.count(id)) continue;
    EXPECT_GT(fmt::format("2026-12-30T{:02}:{:02}:00", 8 + at / 60, at % 60), newest) << "order " << id << " lost";
  }
}

TEST(RunReadsLookups, BatchesHoldAtMostTheLookupsBatch) {
  Harness h("streams:\n" + stream_yaml("s",
                                       "request: {url: /v1/orders}, records: {path: data}, "
                                       "lookup: {batch: 3, id: id, request: {method: POST, url: /v1/names, "
                                       "json: {n: '{{ lookup.inputs | length }}'}}, results: names, key: id, "
                                       "values: v, value: t, into: names}"));
  std::vector<std::string> sizes;
  std::mutex m;
  h.provider.script([&](const Call& c) {
    if (c.path == "/v1/orders") {
      return Reply::json(200, R"({"data":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6},{"id":7}]})");
    }
    std::lock_guard lock(m);
    auto n = Json::parse(c.body)["n"];
    sizes.push_back(n.is_string() ? n.get<std::string>() : n.dump());
    // Only the first batch asks for id 1.
    if (sizes.size() > 1) return Reply::json(200, R"({"names":[]})");
    return Reply::json(200, R"({"names":[{"id":1,"v":[{"t":"one"}]}]})");
  });
  h.stream("s");
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(fmt::format("{}", fmt::join(sizes, ",")), "3,3,1");
  auto rows = h.written("s");
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0]["names"].dump(), R"(["one"])");
  EXPECT_EQ(rows[6]["names"].dump(), "[]");
}

TEST(RunReadsRequests, AnAnswerIsDownloadedToASpoolFile) {
  struct Case {
    const char* body;
    bool canceled_first;
    const char* file;  // nullptr: no download
  } cases[] = {
      {"{\"a\":1}\n{\"a\":2}\n", false, "{\"a\":1}\n{\"a\":2}\n"},
      {"", false, ""},
      {"{}", true, nullptr},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/export}, decode: ndjson"));
    h.provider.script([&](const Call&) { return Reply{.status = 200, .body = c.body}; });
    h.stream("s");
    if (c.canceled_first) h.job->stop->store(true);
    auto got = test_support::run(test_support::runtime(), run::run_page_request(*h.fetch, h.stream_context));
    ASSERT_TRUE(got) << c.body;
    if (!c.file) {
      EXPECT_FALSE(*got);
      EXPECT_EQ(h.provider.call_count(), 0u) << "nothing is sent once the run is canceled";
      continue;
    }
    ASSERT_TRUE(*got);
    std::ifstream in((*got)->spool.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.file);
    auto path = (*got)->spool.path();
    got->reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file goes with its Spool";
  }
}

TEST(RunReadsRequests, ADownloadIsBoundBySilenceNotByItsLength) {
  // The manifest's time-out is one second: a body that keeps coming for
  // longer is read whole, one that stops after its head fails.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int gap_ms;
    bool stall;
    const char* outcome;  // the file, or the error
  } cases[] = {
      {"steady",
       {"{\"a\":1}\n", "{\"a\":2}\n", "{\"a\":3}\n", "{\"a\":4}\n", "{\"a\":5}\n", "{\"a\":6}\n"},
       300,
       false,
       "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n{\"a\":4}\n{\"a\":5}\n{\"a\":6}\n"},
      {"stalled", {"{\"a\":1}\n"}, 0, true, "Shop sent no data for 1 seconds."},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/export}, decode: ndjson"), 64 * kMiB,
              ", timeout_seconds: 1");
    h.provider.script([&](const Call&) {
      return Reply{.status = 200, .pieces = c.pieces, .gap = std::chrono::milliseconds(c.gap_ms), .stall = c.stall};
    });
    h.stream("s");
    const auto start = std::chrono::steady_clock::now();
    auto got = test_support::run(test_support::runtime(), run::run_page_request(*h.fetch, h.stream_context));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.stall) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().error()->message;
      ASSERT_TRUE(*got) << c.name;
      EXPECT_GT(took, std::chrono::seconds(1)) << c.name << ": the body took longer than the request time-out";
      std::ifstream in((*got)->spool.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, c.outcome) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    ASSERT_NE(got.error().error(), nullptr) << c.name;
    EXPECT_EQ(got.error().error()->message, c.outcome) << c.name;
    EXPECT_EQ(got.error().error()->kind, error::ErrorKind::Timeout) << c.name;
  }
}

// A download's idle limit is the request time-out: one too long for the
// clock never fires, as the request's does not, where it wrapped round to a
// limit that had passed before the first byte came.
TEST(RunReadsRequests, ADownloadsIdleLimitTooLongForTheClockNeverFires) {
  for (const char* seconds :
       {"18446744073709551615", "9223372036854775807", "9223372036854775", "9000000000000", "9223372037"}) {
    Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/export}, decode: ndjson"), 64 * kMiB,
              fmt::format(", timeout_seconds: {}", seconds));
    // The body comes later than the transport's first look at its limit.
    h.provider.script([](const Call&) {
      return Reply{.status = 200, .pieces = {"{\"a\":1}\n", "{\"a\":2}\n"}, .gap = std::chrono::milliseconds(250)};
    });
    h.stream("s");
    auto got = test_support::run(test_support::runtime(), run::run_page_request(*h.fetch, h.stream_context));
    ASSERT_TRUE(got) << seconds << ": " << got.error().error()->message;
    ASSERT_TRUE(*got) << seconds;
    std::ifstream in((*got)->spool.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\"a\":1}\n{\"a\":2}\n") << seconds;
  }
}

TEST(RunReadsMemory, AHugeRefusalIsReadOnlyForItsMessage) {
  // A refusal's body is not data: its first MiB is read for the message and
  // the transfer ends there, however much the provider would send.
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/s}, records: {path: data}"), 1 * kMiB);
  h.provider.script(
      [&](const Call&) { return Reply{.status = 500, .generated = 300'000'000, .generate = filler("", "oops ")}; });
  h.stream("s");
  const std::uint64_t before = peak_resident();
  auto r = h.read();
  const std::uint64_t grown = peak_resident() - before;
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().error(), nullptr);
  EXPECT_EQ(r.error().error()->kind, error::ErrorKind::Server);
  EXPECT_TRUE(error_of(r).starts_with("Shop returned 500: oops oops")) << error_of(r).substr(0, 80);
  EXPECT_LT(grown, 16 * kMiB) << "the process's peak grew by " << grown / 1024 << " KiB";
  EXPECT_LT(h.provider.body_bytes_sent(), 64 * kMiB) << "the transfer stopped early";
}

TEST(RunReadsRequests, AGigabyteExportGoesToDiskAsItArrives) {
  // The export is made by the provider as it sends it; the engine writes it
  // to its spool file as it comes, holding no more than its buffer.
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::string line = "{\"n\":\"0123456\"}\n";  // 16 bytes
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/export}, decode: ndjson"));
  h.provider.script([&](const Call&) { return Reply{.status = 200, .generated = kGiB, .generate = filler("", line)}; });
  h.stream("s");
  const std::uint64_t before = peak_resident();
  auto got = test_support::run(test_support::runtime(), run::run_page_request(*h.fetch, h.stream_context));
  const std::uint64_t grown = peak_resident() - before;
  ASSERT_TRUE(got) << got.error().error()->message;
  ASSERT_TRUE(*got);
  const auto path = (*got)->spool.path();
  EXPECT_EQ(std::filesystem::file_size(path), kGiB);
  EXPECT_EQ(h.counters.bytes.load(), kGiB);
  EXPECT_LT(grown, 32 * kMiB) << "the process's peak grew by " << grown / 1024 << " KiB";
  EXPECT_EQ(h.job->memory->used(), 0u);
  std::ifstream in(path, std::ios::binary);
  std::string first(16, '\0'), last(16, '\0');
  in.read(first.data(), 16);
  in.seekg(static_cast<std::streamoff>(kGiB - 16));
  in.read(last.data(), 16);
  EXPECT_EQ(first, line);
  EXPECT_EQ(last, line);
  got->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunReadsRequests, ADownloadStopsBeforeTheDiskLosesTheRoomItKeeps) {
  // A volume of this much free space less what the spool file holds, and a
  // job that keeps 8 MiB of it. An answer that ends before the floor is
  // written whole; one that would take the volume under it is stopped there
  // and its file removed; a volume already short of room when the answer
  // begins gives it half of what it has.
  constexpr std::uint64_t kKeep = 8 * kMiB;
  struct Case {
    const char* name;
    std::uint64_t free;
    std::uint64_t body;           // bytes the provider would send, with no declared length
    std::uint64_t stopped_after;  // MB written when the floor is reached; 0: written whole
  } cases[] = {
      {"an answer that fits", 40 * kMiB, 3 * kMiB, 0},
      {"an answer past the floor", 40 * kMiB, 256 * kMiB, 32},
      {"a volume already short of room", 6 * kMiB, 256 * kMiB, 3},
  };
  for (const auto& c : cases) {
    Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/export}, decode: ndjson"));
    h.job->spool_keep_free = kKeep;
    h.job->free_bytes = [free = c.free](int fd) -> std::optional<std::uint64_t> {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return std::nullopt;
      return free - std::min<std::uint64_t>(free, static_cast<std::uint64_t>(st.st_size));
    };
    h.provider.script([&](const Call&) {
      return Reply{.status = 200, .generated = c.body, .generate = filler("", "{\"a\":1}\n"), .until_close = true};
    });
    h.stream("s");
    auto got = test_support::run(test_support::runtime(), run::run_page_request(*h.fetch, h.stream_context));
    if (c.stopped_after == 0) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().error()->message;
      ASSERT_TRUE(*got) << c.name;
      EXPECT_EQ(std::filesystem::file_size((*got)->spool.path()), c.body) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    ASSERT_NE(got.error().error(), nullptr) << c.name;
    EXPECT_EQ(got.error().error()->kind, error::ErrorKind::Capacity) << c.name;
    const std::string message = got.error().error()->message;
    const std::string start = "Shop sent an answer larger than the free disk space allows: it was stopped after ";
    EXPECT_TRUE(message.starts_with(start)) << c.name << ": " << message;
    // Written a MiB at a time, the file stops within a MiB past the floor.
    const auto written = std::stoull(message.substr(start.size()));
    EXPECT_GE(written, c.stopped_after) << c.name << ": " << message;
    EXPECT_LE(written, c.stopped_after + 1) << c.name << ": " << message;
    EXPECT_LT(h.provider.body_bytes_sent(), c.body) << c.name << ": the transfer stopped early";
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(*h.job->spool_dir)) ++files;
    EXPECT_EQ(files, 0u) << c.name << ": the stopped answer's file is gone";
  }
}

TEST(RunReadsRequests, ACancelStopsADownloadAtOnceAndLeavesNoFile) {
  // A provider that sends a piece every 50 ms for ever: the cancel, set once
  // the first bytes are on disk, ends the download within a second.
  Harness h("streams:\n" + stream_yaml("s", "request: {url: /v1/export}, decode: ndjson"));
  h.provider.script([&](const Call&) {
    return Reply{.status = 200, .gap = 50ms, .generated = 1ull << 40, .generate = filler("", "{\"a\":1}\n")};
  });
  h.stream("s");
  auto running = std::async(std::launch::async, [&] {
    return test_support::run(test_support::runtime(), run::run_page_request(*h.fetch, h.stream_context));
  });
  // However the case ends, the job is cancelled before the download is
  // waited for.
  struct CancelAtEnd {
    std::atomic<bool>& stop;
    ~CancelAtEnd() { stop.store(true); }
  } at_end{*h.job->stop};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h.provider.body_bytes_sent() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(h.provider.body_bytes_sent(), 0u) << "the download started";
  h.job->stop->store(true);
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready) << "the download ends within a second of the cancel";
  auto got = running.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(std::filesystem::is_empty(h.spool.path())) << "no spool file is left";
}

boost::asio::awaitable<bool> cancel_job(const run::Fetch& fetch, const manifest::AsyncJobSpec& spec, Json context) {
  co_await run::cancel_job_request(fetch, spec, context);
  co_return true;
}

TEST(RunReadsRequests, AReportJobIsAskedToCancelOnce) {
  Harness h("streams:\n" +
            stream_yaml("s",
                        "request: {url: /v1/s}, async_job: {when: 'true', start: {url: /v1/jobs}, "
                        "url: x, cancel: {method: DELETE, url: '/v1/jobs/{{ job.id }}'}}") +
            stream_yaml("t", "request: {url: /v1/t}, async_job: {when: 'true', start: {url: /v1/jobs}, url: x}"));
  h.provider.script([](const Call&) { return Reply::json(500, "{}"); });
  h.stream("s");
  Json context = h.stream_context;
  context["job"] = Json{{"id", "j/7"}};
  test_support::run(test_support::runtime(), cancel_job(*h.fetch, *h.find("s").async_job, context));
  auto calls = h.provider.calls();
  ASSERT_EQ(calls.size(), 1u) << "sent once, without retries";
  EXPECT_EQ(calls[0].method, "DELETE");
  EXPECT_EQ(calls[0].target, "/v1/jobs/j%2F7");

  h.stream("t");
  test_support::run(test_support::runtime(), cancel_job(*h.fetch, *h.find("t").async_job, context));
  EXPECT_EQ(h.provider.call_count(), 1u) << "a job without a cancel request sends nothing";
}

TEST(RunReadsDispatch, CsvFilesAreWrittenInSlices) {
  struct Case {
    std::size_t records;
    std::vector<std::uint64_t> slices;
  } cases[] = {
      {0, {0}},
      {25'000, {10'000, 10'000, 5'000}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    {
      std::ofstream out(dir / "data.csv");
      out << "Id,Name\n";
      for (std::size_t i = 0; i < c.records; ++i) out << i << ",n" << i << "\n";
    }
    Harness h("database: csv\nstreams:\n" + stream_yaml("rows", "request: {url: /never}, each: {values: [a]}"));
    h.job->config = std::make_shared<const Json>(Json{{"file_path", (dir / "data.csv").string()}});
    h.stream("rows");
    auto r = h.read();
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_FALSE(r->stopped);
    EXPECT_EQ(r->rows, c.records);
    EXPECT_EQ(h.sink.stream("rows").slices, c.slices) << c.records;
    EXPECT_EQ(h.provider.call_count(), 0u) << "a CSV source looks at no request";
    if (c.records) {
      auto rows = h.written("rows");
      EXPECT_EQ(rows[1]["id"], "1");
      EXPECT_EQ(rows[1]["name"], "n1");
      EXPECT_EQ(rows[1]["extracted_at"], rows[0]["extracted_at"]);
    }
  }
}

TEST(RunReadsDispatch, ACsvReadStopsWithoutItsBufferedRows) {
  test::TempDir dir;
  {
    std::ofstream out(dir / "data.csv");
    out << "id\n1\n2\n";
  }
  Harness h("database: csv\nstreams:\n" + stream_yaml("rows", "request: {url: /never}"));
  h.job->config = std::make_shared<const Json>(Json{{"file_path", (dir / "data.csv").string()}});
  h.stream("rows");
  h.job->stop->store(true);
  auto r = h.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->rows, 0u);
  EXPECT_TRUE(h.sink.stream("rows").slices.empty());
}

TEST(RunReadsDispatch, EachWayOfReadingIsChosenInOrder) {
  // A collection is refused before anything else is looked at.
  Harness mongo("streams:\n" + stream_yaml("s",
                                           "request: {url: /v1/s}, collection: {name: users}, "
                                           "bigquery_query: {project: p, sql: 'SELECT 1'}"));
  mongo.stream("s");
  EXPECT_EQ(error_of(mongo.read()), "This engine is built without MongoDB (the mongodb feature).");

  // A report job whose `when` is false gives way to the next rule: here the
  // line-by-line download.
  Harness lines("streams:\n" + stream_yaml("s",
                                           "request: {url: /v1/export}, decode: ndjson, "
                                           "async_job: {when: 'false', start: {url: /v1/jobs}, url: x}"));
  lines.provider.script([](const Call& c) {
    if (c.path == "/v1/export") return Reply::json(200, "{\"id\":1}\n[1]\n\n{\"id\":2}");
    return Reply::json(500, "{}");
  });
  lines.stream("s");
  auto r = lines.read();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids(lines.written("s")), "1,2");
  ASSERT_EQ(lines.provider.call_count(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(run::spool_folder(*lines.job))) << "the spool file goes with its read";
}

}  // namespace

namespace {

// Every request a read sent, as the provider saw it: the request line, each
// header line in the order sent (the provider's own address as ADDR), and
// the body; then every row the sink took.
std::string sent_and_landed(const Harness& h) {
  std::string out;
  const std::string address = h.provider.base_url().substr(std::string_view("http://").size());
  for (const auto& call : h.provider.calls()) {
    out += call.method + " " + call.target + "\n";
    for (const auto& [name, value] : call.headers) {
      out += name + ": " + (value == address ? std::string("ADDR") : value) + "\n";
    }
    out += "<" + call.body + ">\n";
  }
  for (const auto& row : h.written("s")) out += row.dump() + "\n";
  return out;
}

}  // namespace

// What each paging shape sends and lands, exactly: the address, query and
// headers of every page's request (secrets, configuration and paging state
// rendered into them), its body (JSON and form, the page state inside), and
// the rows in their order.
TEST(RunReadsPaging, EachPagingShapeSendsAndLandsExactlyThis) {
  struct Case {
    const char* name;
    const char* auth;
    const char* http;
    const char* request;
    const char* paginator;
    std::function<Reply(const Call&)> answer;
    const char* expected;
  } cases[] = {
      {"next_url with secret and configured headers", "",
       ", headers: {Authorization: 'Bearer {{ secrets.token }}', X-Account: '{{ config.account }}'}",
       "{url: '/v1/{{ config.account }}/s', params: {limit: '{{ config.size }}', fields: 'id,name'}}",
       "{type: next_url, from: '{{ response.next }}'}",
       [](const Call& c) {
         if (c.query.find("after") == std::string::npos) {
           return Reply::json(
               200,
               R"({"data":[{"id":1,"name":"a b"},{"id":2,"name":"ä"}],"next":"https://api.example.test/v1/acme/s?after=2&limit=2"})");
         }
         return Reply::json(200, R"({"data":[{"id":3,"tags":["x"]}],"next":""})");
       },
       R"(GET /v1/acme/s?limit=2&fields=id%2Cname
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Authorization: Bearer sekret-token
X-Account: acme
<>
GET /v1/acme/s?after=2&limit=2
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Authorization: Bearer sekret-token
X-Account: acme
<>
{"id":1,"name":"a b"}
{"id":2,"name":"ä"}
{"id":3,"tags":["x"]}
)"},
      {"cursor in the query replacing a request parameter", "", "",
       "{url: /v1/s, params: {after: start, kind: 'a&b c'}}",
       "{type: cursor, token: '{{ response.after }}', params: {after: '{{ page.token }}'}}",
       [](const Call& c) {
         if (c.query.find("after=start") != std::string::npos)
           return Reply::json(200, R"({"data":[{"id":1}],"after":"c/2+"})");
         if (c.query.find("after=c") != std::string::npos && c.query.find("c%2F2") != std::string::npos)
           return Reply::json(200, R"({"data":[{"id":2}],"after":"c3"})");
         return Reply::json(200, R"({"data":[{"id":3}]})");
       },
       R"(GET /v1/s?after=start&kind=a%26b+c
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
<>
GET /v1/s?kind=a%26b+c&after=c%2F2%2B
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
<>
GET /v1/s?kind=a%26b+c&after=c3
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
<>
{"id":1}
{"id":2}
{"id":3}
)"},
      {"page in the query with its size", "", "", "{url: /v1/s, headers: {X-Source: '{{ source.id }}'}}",
       "{type: page, param: page, start: 0, size_param: per, size: 2}",
       [](const Call& c) {
         if (c.query.find("page=0") != std::string::npos) return Reply::json(200, R"({"data":[{"id":1},{"id":2}]})");
         if (c.query.find("page=1") != std::string::npos) return Reply::json(200, R"({"data":[{"id":3},{"id":4}]})");
         return Reply::json(200, R"({"data":[{"id":5}]})");
       },
       R"(GET /v1/s?page=0&per=2
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
X-Source: src-1
<>
GET /v1/s?page=1&per=2
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
X-Source: src-1
<>
GET /v1/s?page=2&per=2
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
X-Source: src-1
<>
{"id":1}
{"id":2}
{"id":3}
{"id":4}
{"id":5}
)"},
      {"offset in the JSON body of a POST", "", "",
       "{method: POST, url: /v1/search, json: {q: '{{ config.account }}', filter: {active: true, n: 3}}}",
       "{type: offset, param: skip, limit_param: take, limit: 2, location: json}",
       [](const Call& c) {
         if (c.body.find("\"skip\":0") != std::string::npos) return Reply::json(200, R"({"data":[{"id":1},{"id":2}]})");
         if (c.body.find("\"skip\":2") != std::string::npos) return Reply::json(200, R"({"data":[{"id":3}]})");
         return Reply::json(200, R"({"data":[]})");
       },
       R"(POST /v1/search
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/json
Content-Length: 61
<{"q":"acme","filter":{"active":true,"n":3},"skip":0,"take":2}>
POST /v1/search
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/json
Content-Length: 61
<{"q":"acme","filter":{"active":true,"n":3},"skip":2,"take":2}>
{"id":1}
{"id":2}
{"id":3}
)"},
      {"cursor in the form of a POST", "", "", "{method: POST, url: /v1/list, form: {kind: 'all of it'}}",
       "{type: cursor, token: '{{ response.after }}', form: {after: '{{ page.token }}'}}",
       [](const Call& c) {
         if (c.body.find("after") == std::string::npos) return Reply::json(200, R"({"data":[{"id":1}],"after":"x y"})");
         return Reply::json(200, R"({"data":[{"id":2}],"after":""})");
       },
       R"(POST /v1/list
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/x-www-form-urlencoded
Content-Length: 14
<kind=all+of+it>
POST /v1/list
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/x-www-form-urlencoded
Content-Length: 24
<kind=all+of+it&after=x+y>
{"id":1}
{"id":2}
)"},
      {"cursor at a dotted path of a JSON body", "", "",
       "{method: POST, url: /v1/q, json: {query: '{{ config.account }}'}}",
       "{type: cursor, token: '{{ response.after }}', json: {page.after: '{{ page.token }}'}, stop_when: "
       "'response.done'}",
       [](const Call& c) {
         if (c.body.find("after") == std::string::npos)
           return Reply::json(200, R"({"data":[{"id":1}],"after":"t2","done":false})");
         return Reply::json(200, R"({"data":[{"id":2}],"after":"t3","done":true})");
       },
       R"(POST /v1/q
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/json
Content-Length: 16
<{"query":"acme"}>
POST /v1/q
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/json
Content-Length: 38
<{"query":"acme","page":{"after":"t2"}}>
{"id":1}
{"id":2}
)"},
      {"page in the JSON body of a GET", "", "", "{url: /v1/g}", "{type: page, param: p, location: json}",
       [](const Call& c) {
         if (c.body.find("\"p\":1") != std::string::npos) return Reply::json(200, R"({"data":[{"id":1}]})");
         return Reply::json(200, R"({"data":[]})");
       },
       R"(GET /v1/g
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/json
Content-Length: 7
<{"p":1}>
GET /v1/g
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Content-Type: application/json
Content-Length: 7
<{"p":2}>
{"id":1}
)"},
      {"an API key in the query, compressed answers",
       "auth: {type: api_key, in: query, name: key, value: '{{ secrets.token }}'}\n", ", gzip: true",
       "{url: /v1/s, params: {q: x}}", "{type: next_url, from: '{{ response.next }}'}",
       [](const Call& c) {
         if (c.query.find("p=2") == std::string::npos)
           return Reply::json(200, R"({"data":[{"id":1}],"next":"https://api.example.test/v1/s?p=2"})");
         return Reply::json(200, R"({"data":[{"id":2}]})");
       },
       R"(GET /v1/s?q=x&key=sekret-token
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: deflate, gzip
<>
GET /v1/s?p=2&key=sekret-token
Host: ADDR
Accept: */*
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: deflate, gzip
<>
{"id":1}
{"id":2}
)"},
      {"basic authentication with a request's own headers",
       "auth: {type: basic, username: '{{ secrets.token }}', password: pw}\n", ", headers: {Accept: application/json}",
       "{url: /v1/s, headers: {X-Trace: 'on', Accept: text/plain}}",
       "{type: offset, param: o, limit_param: l, limit: 1}",
       [](const Call& c) {
         if (c.query.find("o=0") != std::string::npos) return Reply::json(200, R"({"data":[{"id":1}]})");
         return Reply::json(200, R"({"data":[]})");
       },
       R"(GET /v1/s?o=0&l=1
Host: ADDR
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Accept: application/json
X-Trace: on
Accept: text/plain
Authorization: Basic c2VrcmV0LXRva2VuOnB3
<>
GET /v1/s?o=1&l=1
Host: ADDR
User-Agent: TarvoLocal/0.1.0
Accept-Encoding: identity
Accept: application/json
X-Trace: on
Accept: text/plain
Authorization: Basic c2VrcmV0LXRva2VuOnB3
<>
{"id":1}
)"},
  };
  for (const auto& c : cases) {
    Harness h(std::string(c.auth) + "streams:\n" +
                  stream_yaml(
                      "s", fmt::format("request: {}, records: {{path: data}}, paginator: {}", c.request, c.paginator)),
              64 * kMiB, c.http);
    h.job->config = run::json_object(R"({"account":"acme","size":"2"})");
    h.provider.script(c.answer);
    h.stream("s");
    auto r = h.read();
    ASSERT_TRUE(r) << c.name << ": " << error_of(r);
    EXPECT_EQ(sent_and_landed(h), c.expected) << c.name;
  }
}
