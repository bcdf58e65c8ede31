// ingest/run/options.cpp: reading, ranking and de-duplicating setup choices.
#include "ingest/run/options.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
#include <memory>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/page_read.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/template/templates.hpp"
#include "jinja/value.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::run {

namespace asio = boost::asio;
using error::ErrorKind;
using error::IngestError;

template <class T>
using Expected = std::expected<T, IngestError>;

namespace {

// Reads the whole text as a number or gives none. from_chars takes no leading plus sign, so one is
// stripped: "+1.5" gives 1.5, "++1" gives none, as do "3x", where the parse stops early, and
// "1e999", which is out of range.
std::optional<double> rank_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Events of a read that has no job to write to.
class NoEvents final : public events::Events {
 public:
  void emit(std::string_view, const Json&) override {}
};

// What every page read of the option list shares.
struct ListRead {
  // The members are references into read_spec's frame or its caller's, so read_spec must not
  // return while a read that uses them is running.
  const Job& job;
  const manifest::OptionsSpec& spec;
  const Fetch& fetch;
  const Pages& own;
  const template_::Templates& templates;
};

// Both can be filled. read_spec keeps the choices of a parent that failed halfway, but for a list
// without parents any error drops them.
struct ParentResult {
  std::vector<RankedChoice> choices;
  std::optional<IngestError> error;
};

// Reads the list's own pages with `context`, turning records into choices
// until the pages end or a failure; the choices made before a failure stay.
asio::awaitable<ParentResult> read_list(const ListRead& r, Json context) {
  ParentResult out;
  Reader reader = Reader::new_(r.own, std::move(context));
  while (!reader.finished()) {
    auto page = co_await read_page(r.fetch, reader);
    if (!page) {
      out.error = stopped(page.error());
      co_return out;
    }
    if (!*page) break;
    for (Json& record : (*page)->records) {
      Json ctx = *reader.context;
      ctx["record"] = std::move(record);
      auto choice = choice_of(r.templates, r.spec, ctx);
      if (!choice) {
        out.error = std::move(choice.error());
        co_return out;
      }
      if (!*choice) continue;
      out.choices.push_back(std::move(**choice));
      // Exactly kMaxChoices choices are allowed; the one after that is dropped again and ends the
      // read. The count is taken for each list or parent on its own, before duplicates go, and
      // leaves out records that gave no choice.
      if (out.choices.size() > kMaxChoices) {
        out.choices.pop_back();
        out.error = IngestError{
            ErrorKind::Data, fmt::format("{} lists more than {} choices.", r.job.manifest->display_name, kMaxChoices)};
        co_return out;
      }
    }
  }
  co_return out;
}

// One parent's read, run beside the others; its end is told on `done`.
struct Pending {
  // Room for one message lets run_parent tell its end before anyone waits for it.
  explicit Pending(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  ParentResult result;
};

// `r` is borrowed, while the context and a share of `p` belong to this coroutine. If read_list
// throws, the choices it had made are lost with its frame; an error it returns comes with them.
asio::awaitable<void> run_parent(const ListRead& r, Json context, std::shared_ptr<Pending> p) {
  try {
    p->result = co_await read_list(r, std::move(context));
  } catch (const std::exception& e) {
    // The consumer waits for every started read, so none may end untold.
    p->result.error = IngestError{ErrorKind::Internal, fmt::format("reading one parent's choices: {}", e.what())};
  }
  // Sent last, as the receiver reads `result` as soon as the message arrives.
  rt::try_send(p->done, boost::system::error_code{});
}

// Reads one option list, either directly or once for each record of the parent list, with that
// record as "parent" in the context. Parent pages are read one after another; the reads for one
// page's parents overlap, but their results are taken in parent order, so choices of equal rank
// keep that order whichever read ends first.
asio::awaitable<Expected<OptionChoices>> read_spec(const Job& job, const manifest::OptionsSpec& spec,
                                                   events::Events* events) {
  const manifest::Manifest& m = *job.manifest;
  template_::Templates templates;
  const Json secrets = secret_values(m, *job.config, *job.secrets);
  auto creds = credentials(job);
  if (!creds) co_return std::unexpected(Redactor(secrets).error(std::move(creds.error())));
  Redactor redactor(secrets, *creds);
  auto fail = [&redactor](IngestError e) { return std::unexpected(redactor.error(std::move(e))); };
  auto limiter = job.limiter ? job.limiter : std::make_shared<limits::Limiter>();
  limits::JobLimits limits(limiter, job.usage, job.stop, job.source);
  http::Counters counters;
  auto base = base_context(job, template_::Instant::from(std::chrono::system_clock::now()), templates);
  if (!base) co_return fail(std::move(base.error()));
  http::Client client = run::client(job, templates, counters, limits, *creds);
  auto own = Pages::new_(m, spec.request, spec.records, spec.paginator);
  if (!own) co_return fail(std::move(own.error()));

  // The page reads need a stream's fetch; an option list is a stream of
  // choices that no sink sees.
  manifest::StreamSpec stream;
  stream.display_name = m.display_name;
  StreamTask task;
  std::atomic<std::uint64_t> rows{0};
  SinkTarget target{.job = job, .task = task, .tracker = nullptr, .counters = counters, .rows = rows};
  NoEvents no_events;
  Fetch fetch{.job = job,
              .stream = "options",
              .spec = stream,
              .settings = StreamRun{},
              .client = client,
              .pages = *own,
              .templates = templates,
              .context = *base,
              .target = target,
              .events = events ? *events : no_events,
              .redactor = redactor};
  ListRead r{.job = job, .spec = spec, .fetch = fetch, .own = *own, .templates = templates};

  std::vector<RankedChoice> all;
  OptionChoices out;
  if (!spec.parent) {
    auto read = co_await read_list(r, *base);
    if (read.error) co_return fail(std::move(*read.error));
    out.choices = ranked(std::move(read.choices));
    co_return out;
  }

  auto parents = Pages::new_(m, spec.parent->request, spec.parent->records, spec.parent->paginator);
  if (!parents) co_return fail(std::move(parents.error()));
  Reader parent_reader = Reader::new_(*parents, *base);
  // A list whose every parent failed is no list: it answers the first failure
  // rather than passing for an account with no choices.
  bool one_read = false;
  std::optional<IngestError> first_failure;
  auto ex = co_await asio::this_coro::executor;
  while (!parent_reader.finished()) {
    auto page = co_await read_page(fetch, parent_reader);
    if (!page) co_return fail(stopped(page.error()));
    if (!*page) break;
    auto& records = (*page)->records;
    std::vector<std::shared_ptr<Pending>> pending;
    std::size_t started = 0;
    // Starts the read for the next parent in order and appends its Pending, so pending[i] belongs
    // to records[i]. The record is moved out, but records.size() stays the count of parents.
    auto start_next = [&] {
      Json context = *base;
      context["parent"] = std::move(records[started++]);
      auto p = std::make_shared<Pending>(ex);
      pending.push_back(p);
      asio::co_spawn(ex, run_parent(r, std::move(context), p), asio::detached);
    };
    while (started < records.size() && started < kParentsAtOnce) start_next();
    for (std::size_t taken = 0; taken < records.size(); ++taken) {
      // This entry exists: `started` is the smaller of records.size() and taken + kParentsAtOnce
      // here. With a limit of 2 and 5 parents, reads 0 and 1 start first and read 2 starts once 0
      // has been taken, even if 1 ended earlier.
      auto p = pending[taken];
      // as_tuple hands a channel error back as a value; thrown, it would leave this frame while
      // other reads still borrow `r`.
      co_await p->done.async_receive(asio::as_tuple(asio::use_awaitable));
      if (started < records.size()) start_next();
      for (auto& c : p->result.choices) all.push_back(std::move(c));
      if (!p->result.error) {
        one_read = true;
        continue;
      }
      if (p->result.error->kind == ErrorKind::Canceled) {
        // The reads still in flight see the same stop flag and end soon.
        for (std::size_t later = taken + 1; later < pending.size(); ++later) {
          // These reads borrow `r`, so they have to end before this coroutine returns; their
          // results are dropped.
          co_await pending[later]->done.async_receive(asio::as_tuple(asio::use_awaitable));
        }
        co_return fail(std::move(*p->result.error));
      }
      if (!first_failure) first_failure = *p->result.error;
      std::string why = redactor.error(std::move(*p->result.error)).message;
      slog::warn("tarvo_ingest::run", "left out the choices of one parent",
                 {slog::disp("connector", m.connector), slog::disp("error", why)});
      if (events) events->log("warn", fmt::format("{}: left out the choices of one parent: {}", m.display_name, why));
      out.left_out.push_back(std::move(why));
    }
  }
  // With no parents at all there is no failure either, and the list comes back empty. One parent
  // read without error is enough to return what was gathered.
  if (!one_read && first_failure) co_return fail(std::move(*first_failure));
  out.choices = ranked(std::move(all));
  co_return out;
}

}  // namespace

// Turns one context into a choice; none means the record is skipped, by `when` or for a blank
// value, while an error ends the list's read. The value is rendered before rank, details and
// label, so a template that fails only there can't fail a skipped record.
std::expected<std::optional<RankedChoice>, IngestError> choice_of(const template_::Templates& templates,
                                                                  const manifest::OptionsSpec& spec,
                                                                  const Json& context) {
  const jinja::Value ctx = jinja::Value::from_json(context);
  if (spec.when) {
    auto keep = template_::evaluate_expression(templates, *spec.when, ctx);
    if (!keep) return std::unexpected(std::move(keep.error()));
    if (!*keep) return std::optional<RankedChoice>();
  }
  auto value = template_::render_text(templates, spec.value, ctx);
  if (!value) return std::unexpected(std::move(value.error()));
  std::string_view v = text::trim_unicode(*value);
  if (v.empty()) return std::optional<RankedChoice>();
  RankedChoice out;
  out.choice.value = std::string(v);
  if (spec.rank) {
    auto rank = template_::render_text(templates, *spec.rank, ctx);
    if (!rank) return std::unexpected(std::move(rank.error()));
    std::string_view r = text::trim_unicode(*rank);
    // A blank rank leaves the default of RankedChoice; text that isn't a number is an error, not a
    // reason to skip the record.
    if (!r.empty()) {
      auto number = rank_text(r);
      if (!number) {
        return std::unexpected(IngestError{
            ErrorKind::Config, fmt::format("an options rank must be a number, not {}", decode::debug_quoted(r))});
      }
      out.rank = *number;
    }
  }
  for (const auto& [name, text] : spec.details) {
    auto shown = template_::render_text(templates, text, ctx);
    if (!shown) return std::unexpected(std::move(shown.error()));
    std::string_view d = text::trim_unicode(*shown);
    // The names cross over: spec.details fills `shown`, and spec.values fills `details` below.
    // Blank texts are left out of both.
    if (!d.empty()) out.choice.shown.push_back({name, std::string(d)});
  }
  Json values = Json::object();
  for (const auto& [key, text] : spec.values) {
    auto kept = template_::render_text(templates, text, ctx);
    if (!kept) return std::unexpected(std::move(kept.error()));
    std::string_view k = text::trim_unicode(*kept);
    if (!k.empty()) values[key] = std::string(k);
  }
  if (!values.empty()) out.choice.details = std::make_shared<const Json>(std::move(values));
  auto label = template_::render_text(templates, spec.label, ctx);
  if (!label) return std::unexpected(std::move(label.error()));
  // The label is the one text kept untrimmed, and a blank one doesn't drop the choice.
  out.choice.label = std::move(*label);
  return std::optional<RankedChoice>(std::move(out));
}

// Sorts by rank, lowest first, then keeps the first choice of each value, so the lowest rank of a
// duplicate wins: a at 2, b at 1 and a at 0 give a, b.
std::vector<setup::Choice> ranked(std::vector<RankedChoice> list) {
  // strong_order orders every double, NaN included, which rank_text lets through as "nan"; with a
  // plain < a NaN would break the ordering that stable_sort requires.
  std::stable_sort(list.begin(), list.end(),
                   [](const RankedChoice& a, const RankedChoice& b) { return std::strong_order(a.rank, b.rank) < 0; });
  std::vector<setup::Choice> out;
  std::unordered_set<std::string> seen;
  for (auto& c : list) {
    if (seen.insert(c.choice.value).second) out.push_back(std::move(c.choice));
  }
  return out;
}

// Finds the list through the setup field. The first field with this key and an options_from
// decides; if no list has that name, `spec` stays null and the caller gets the same error as for
// an unknown field.
asio::awaitable<Expected<OptionChoices>> read_options(const Job& job, std::string_view field_key,
                                                      events::Events* events) {
  const manifest::Manifest& m = *job.manifest;
  const manifest::OptionsSpec* spec = nullptr;
  for (const auto& field : m.setup.fields) {
    if (field.key != field_key || !field.options_from) continue;
    for (const auto& [name, list] : m.setup.options) {
      if (name == *field.options_from) spec = &list;
    }
    break;
  }
  if (!spec) {
    co_return std::unexpected(
        IngestError{ErrorKind::Config, fmt::format("{} has no choices to read for {}.", m.display_name, field_key)});
  }
  co_return co_await read_spec(job, *spec, events);
}

// Takes the list by its own name, without going through a setup field.
asio::awaitable<Expected<OptionChoices>> read_option_list(const Job& job, std::string_view list,
                                                          events::Events* events) {
  const manifest::Manifest& m = *job.manifest;
  for (const auto& [name, spec] : m.setup.options) {
    if (name == list) co_return co_await read_spec(job, spec, events);
  }
  co_return std::unexpected(
      IngestError{ErrorKind::Config, fmt::format("{} has no list of choices {}.", m.display_name, list)});
}

}  // namespace tarvo_ingest::run
