#include "engine/control/task_records.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/json_string.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::control {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

TaskError invalid(std::string sentence) { return errs::failure(TaskErrorKind::Invalid, std::move(sentence)); }
TaskError not_found(std::string sentence) { return errs::failure(TaskErrorKind::NotFound, std::move(sentence)); }
TaskError database(errs::Error e) { return errs::failure(TaskErrorKind::Database, std::move(e)); }

std::string quoted(std::string_view text) { return decode::debug_quoted(text); }

const decode::Struct<RepeatRule>& decode_shape(decode::Tag<RepeatRule>) {
  static const auto shape = decode::Struct<RepeatRule>("RepeatRule", decode::Unknown::Refuse)
                                .required("type", &RepeatRule::type)
                                .required("unit", &RepeatRule::unit)
                                .required("every", &RepeatRule::every)
                                .defaulted("weekdays", &RepeatRule::weekdays)
                                .optional("anchor", &RepeatRule::anchor)
                                .short_array_form();
  return shape;
}

const decode::Struct<Assignee>& decode_shape(decode::Tag<Assignee>) {
  static const auto shape = decode::Struct<Assignee>("Assignee", decode::Unknown::Refuse)
                                .required("type", &Assignee::type)
                                .required("id", &Assignee::id);
  return shape;
}

// ---- views ----

std::expected<TaskView, TaskError> TaskView::from_str(std::string_view text) {
  using K = TaskView::Kind;
  static constexpr std::pair<std::string_view, K> kNamed[] = {
      {"inbox", K::Inbox},     {"today", K::Today},     {"upcoming", K::Upcoming}, {"anytime", K::Anytime},
      {"someday", K::Someday}, {"logbook", K::Logbook}, {"trash", K::Trash}};
  for (const auto& [name, kind] : kNamed) {
    if (text == name) return TaskView{kind, {}};
  }
  auto colon = text.find(':');
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    auto prefix = text.substr(0, colon);
    std::string id(text.substr(colon + 1));
    if (prefix == "project") return TaskView{K::Project, std::move(id)};
    if (prefix == "area") return TaskView{K::Area, std::move(id)};
  }
  return std::unexpected(invalid(fmt::format("unknown list {}", control::quoted(text))));
}

// ---- days ----

std::optional<Day> read_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  Day day{year(*y), month(static_cast<unsigned>(*m)), std::chrono::day(static_cast<unsigned>(*d))};
  if (!day.ok()) return std::nullopt;
  return day;
}

std::expected<Day, TaskError> parse_day(std::string_view field, std::string_view text) {
  if (auto d = read_day(text)) return *d;
  return std::unexpected(invalid(fmt::format("{} must be a day as YYYY-MM-DD, not {}", field, control::quoted(text))));
}

std::string format_day(Day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

unsigned iso_weekday(Day d) { return weekday(sys_days(d)).iso_encoding(); }

Day add_days(Day d, long long n) { return Day(sys_days(d) + days(n)); }

namespace {

// The calendar range the arithmetic stays in: four-digit years.
bool in_range(Day d) { return d.ok() && d.year() >= year(1) && d.year() <= year(9999); }

// The first day of `d`'s month moved by `months`, with `d`'s day of the
// month or the month's last day when the month is shorter.
std::optional<Day> add_months_clamped(Day first_of, unsigned day_of_month, long long months) {
  long long index = static_cast<long long>(static_cast<int>(first_of.year())) * 12 +
                    static_cast<long long>(static_cast<unsigned>(first_of.month())) - 1 + months;
  if (index < 12 || index > 9999LL * 12 + 11) return std::nullopt;
  year_month ym{year(static_cast<int>(index / 12)), month(static_cast<unsigned>(index % 12) + 1)};
  unsigned last = static_cast<unsigned>(year_month_day_last(ym.year(), month_day_last(ym.month())).day());
  return Day(ym.year(), ym.month(), std::chrono::day(std::min(day_of_month, last)));
}

}  // namespace

std::optional<Day> advance_by_rule(Day d, std::string_view unit, std::uint32_t every) {
  std::optional<Day> out;
  if (unit == "day") out = add_days(d, every);
  if (unit == "week") out = add_days(d, 7LL * every);
  if (unit == "month" || unit == "year") {
    long long months = unit == "month" ? every : 12LL * every;
    out = add_months_clamped(Day(d.year(), d.month(), std::chrono::day(1)), static_cast<unsigned>(d.day()), months);
  }
  if (out && !in_range(*out)) return std::nullopt;
  return out;
}

std::optional<Day> next_occurrence(const RepeatRule& rule, Day anchor, Day after) {
  const long long e = rule.every == 0 ? 1 : rule.every;
  const long long a = sys_days(anchor).time_since_epoch().count();
  const long long t = sys_days(after).time_since_epoch().count();
  std::optional<Day> out;
  if (rule.unit == "day") {
    out = t < a ? anchor : add_days(anchor, e * ((t - a) / e + 1));
  } else if (rule.unit == "week") {
    std::vector<std::uint32_t> set = rule.weekdays;
    if (set.empty()) set.push_back(iso_weekday(anchor));
    const long long anchor_monday = a - (iso_weekday(anchor) - 1);
    long long d = std::max(t + 1, a);
    for (long long tried = 0; tried < 7 * e + 8; ++tried, ++d) {
      Day day{sys_days(days(d))};
      const long long monday = d - (iso_weekday(day) - 1);
      const long long weeks = (monday - anchor_monday) / 7;
      if (weeks % e == 0 && std::find(set.begin(), set.end(), iso_weekday(day)) != set.end()) {
        out = day;
        break;
      }
    }
  } else if (rule.unit == "month" || rule.unit == "year") {
    const long long step = rule.unit == "month" ? e : 12 * e;
    const Day first{anchor.year(), anchor.month(), std::chrono::day(1)};
    for (long long k = 0; k <= 5000; ++k) {
      auto d = add_months_clamped(first, static_cast<unsigned>(anchor.day()), k * step);
      if (!d) return std::nullopt;
      if (sys_days(*d) > sys_days(after)) {
        out = d;
        break;
      }
    }
  }
  if (out && !in_range(*out)) return std::nullopt;
  return out;
}

std::expected<void, TaskError> check_repeat(const RepeatRule& rule) {
  if (rule.type != "fixed" && rule.type != "afterCompletion") {
    return std::unexpected(invalid("a repeat's type is fixed or afterCompletion"));
  }
  if (rule.unit != "day" && rule.unit != "week" && rule.unit != "month" && rule.unit != "year") {
    return std::unexpected(invalid("a repeat's unit is day, week, month or year"));
  }
  if (rule.every < 1 || rule.every > 999) return std::unexpected(invalid("a repeat's every is 1 to 999"));
  for (auto w : rule.weekdays) {
    if (w < 1 || w > 7) return std::unexpected(invalid("weekdays are 1 (Monday) to 7 (Sunday)"));
  }
  if (rule.anchor) {
    if (auto d = parse_day("repeat.anchor", *rule.anchor); !d) return std::unexpected(std::move(d.error()));
  }
  return {};
}

std::optional<RepeatRule> rule_from_text(std::string_view text) {
  auto r = decode::from_json<RepeatRule>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// ---- JSON forms ----

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json to_json(const RepeatRule& r) {
  Json j{{"type", r.type}, {"unit", r.unit}, {"every", r.every}};
  if (!r.weekdays.empty()) j["weekdays"] = r.weekdays;
  if (r.anchor) j["anchor"] = *r.anchor;
  return j;
}

Json to_json(const ChecklistItem& i) { return Json{{"id", i.id}, {"title", i.title}, {"done", i.done}}; }

Json to_json(const Task& t) {
  Json checklist = Json::array();
  for (const auto& i : t.checklist) checklist.push_back(to_json(i));
  Json j = Json::object();
  j["id"] = t.id;
  j["kind"] = t.kind;
  j["title"] = t.title;
  j["notes"] = t.notes;
  j["status"] = t.status;
  j["completedAt"] = or_null(t.completed_at);
  j["trashedAt"] = or_null(t.trashed_at);
  j["list"] = t.list;
  j["whenDate"] = or_null(t.when_date);
  j["evening"] = t.evening;
  j["deadline"] = or_null(t.deadline);
  j["areaId"] = or_null(t.area_id);
  j["projectId"] = or_null(t.project_id);
  j["headingId"] = or_null(t.heading_id);
  j["position"] = t.position;
  j["todayPosition"] = or_null(t.today_position);
  j["repeat"] = t.repeat ? to_json(*t.repeat) : Json(nullptr);
  j["repeatTemplateId"] = or_null(t.repeat_template_id);
  j["assignee"] = t.assignee ? Json{{"type", t.assignee->type}, {"id", t.assignee->id}} : Json(nullptr);
  j["createdBy"] = t.created_by;
  j["revision"] = t.revision;
  j["createdAt"] = t.created_at;
  j["updatedAt"] = t.updated_at;
  j["tagIds"] = t.tag_ids;
  j["checklist"] = std::move(checklist);
  j["openCount"] = t.open_count;
  j["doneCount"] = t.done_count;
  return j;
}

namespace {

// Whether the text is printable ASCII with no quote or backslash: its JSON
// string is the text itself between quotes.
bool bare(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') return false;
  }
  return true;
}

void append_text(std::string& out, std::string_view text) {
  out += '"';
  if (bare(text)) {
    out += text;
  } else if (text::valid_utf8(text)) {
    text::append_json_escaped(out, text);
  } else {
    text::append_json_escaped(out, text::utf8_lossy(text));
  }
  out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_text(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

void append_json(std::string& out, const Task& t) {
  auto key = [&](std::string_view name) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += name;
    out += "\":";
  };
  auto text_field = [&](std::string_view name, const std::string& v) {
    key(name);
    append_text(out, v);
  };
  auto optional_field = [&](std::string_view name, const std::optional<std::string>& v) {
    key(name);
    append_optional(out, v);
  };
  auto number_field = [&](std::string_view name, std::int64_t v) {
    key(name);
    out += std::to_string(v);
  };
  out += '{';
  text_field("id", t.id);
  text_field("kind", t.kind);
  text_field("title", t.title);
  text_field("notes", t.notes);
  text_field("status", t.status);
  optional_field("completedAt", t.completed_at);
  optional_field("trashedAt", t.trashed_at);
  text_field("list", t.list);
  optional_field("whenDate", t.when_date);
  key("evening");
  out += t.evening ? "true" : "false";
  optional_field("deadline", t.deadline);
  optional_field("areaId", t.area_id);
  optional_field("projectId", t.project_id);
  optional_field("headingId", t.heading_id);
  number_field("position", t.position);
  key("todayPosition");
  out += t.today_position ? std::to_string(*t.today_position) : "null";
  key("repeat");
  if (t.repeat) {
    // As to_json(RepeatRule) writes it.
    const RepeatRule& r = *t.repeat;
    out += "{\"type\":";
    append_text(out, r.type);
    out += ",\"unit\":";
    append_text(out, r.unit);
    out += ",\"every\":";
    out += std::to_string(r.every);
    if (!r.weekdays.empty()) {
      out += ",\"weekdays\":[";
      for (std::size_t i = 0; i < r.weekdays.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(r.weekdays[i]);
      }
      out += ']';
    }
    if (r.anchor) {
      out += ",\"anchor\":";
      append_text(out, *r.anchor);
    }
    out += '}';
  } else {
    out += "null";
  }
  optional_field("repeatTemplateId", t.repeat_template_id);
  key("assignee");
  if (t.assignee) {
    out += "{\"type\":";
    append_text(out, t.assignee->type);
    out += ",\"id\":";
    append_text(out, t.assignee->id);
    out += '}';
  } else {
    out += "null";
  }
  text_field("createdBy", t.created_by);
  number_field("revision", t.revision);
  text_field("createdAt", t.created_at);
  text_field("updatedAt", t.updated_at);
  key("tagIds");
  out += '[';
  for (std::size_t i = 0; i < t.tag_ids.size(); ++i) {
    if (i > 0) out += ',';
    append_text(out, t.tag_ids[i]);
  }
  out += ']';
  key("checklist");
  out += '[';
  for (std::size_t i = 0; i < t.checklist.size(); ++i) {
    out += i > 0 ? ",{\"id\":" : "{\"id\":";
    append_text(out, t.checklist[i].id);
    out += ",\"title\":";
    append_text(out, t.checklist[i].title);
    out += t.checklist[i].done ? ",\"done\":true}" : ",\"done\":false}";
  }
  out += ']';
  number_field("openCount", t.open_count);
  number_field("doneCount", t.done_count);
  out += '}';
}

Json to_json(const TaskArea& a) {
  return Json{{"id", a.id}, {"title", a.title}, {"position", a.position}, {"tagIds", a.tag_ids}};
}

Json to_json(const TaskTag& g) {
  return Json{{"id", g.id}, {"title", g.title}, {"parentId", or_null(g.parent_id)}, {"position", g.position}};
}

Json to_json(const TaskEvent& e) {
  Json payload = Json::parse(e.payload_text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) payload = nullptr;
  return Json{{"id", e.id},
              {"taskId", e.task_id},
              {"eventType", e.event_type},
              {"payload", std::move(payload)},
              {"actorType", e.actor_type},
              {"actorId", or_null(e.actor_id)},
              {"createdAt", e.created_at}};
}

Json to_json(const TaskSidebar& s) {
  Json areas = Json::array(), projects = Json::array(), tags = Json::array();
  for (const auto& a : s.areas) areas.push_back(to_json(a));
  for (const auto& p : s.projects) projects.push_back(to_json(p));
  for (const auto& g : s.tags) tags.push_back(to_json(g));
  return Json{{"inbox", s.inbox},
              {"today", s.today},
              {"todayDue", s.today_due},
              {"areas", std::move(areas)},
              {"projects", std::move(projects)},
              {"tags", std::move(tags)}};
}

}  // namespace tarvo_engine::control
