#include "engine/control/decisions.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/json_writer.hpp"
#include "engine/control/chats.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::control {
namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;

constexpr std::string_view kColumns =
    "id, tool, arguments, title, status, created_at, decided_at, used_at, chat_id, plan_digest";
constexpr auto kLifetime = std::chrono::hours(24);

std::string select(std::string_view rest) { return fmt::format("SELECT {} FROM mcp_decisions {}", kColumns, rest); }

// The arguments as read back from their stored text; null when it is not JSON.
Json stored_arguments(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json() : value;
}

McpDecision decision_from_row(const sqlite::Statement& st) {
  McpDecision d;
  d.id = st.column_text(0).value_or("");
  d.tool = st.column_text(1).value_or("");
  d.arguments = stored_arguments(st.column_text(2).value_or(""));
  d.title = st.column_text(3).value_or("");
  d.status = st.column_text(4).value_or("");
  d.created_at = st.column_text(5).value_or("");
  d.decided_at = st.column_text(6);
  d.used_at = st.column_text(7);
  d.chat_id = st.column_text(8);
  d.plan_digest = st.column_text(9);
  return d;
}

// The oldest creation time a live decision may have at `now`.
std::string oldest_live(std::chrono::system_clock::time_point now) { return timestamp(now - kLifetime); }

template <typename... Params>
std::expected<void, errs::Error> run(sqlite::Connection& c, std::string_view sql, const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

template <typename... Params>
std::expected<std::vector<McpDecision>, errs::Error> query(sqlite::Connection& c, const std::string& sql,
                                                           const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return Unexpected(std::move(b.error()));
  return collect_rows(**st, decision_from_row);
}

std::expected<std::optional<McpDecision>, errs::Error> query_decision(sqlite::Connection& c, std::string_view id) {
  static const std::string sql = select("WHERE id = ?1");
  auto rows = query(c, sql, id);
  if (!rows) return Unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<McpDecision>();
  return std::optional<McpDecision>(std::move(rows->front()));
}

// Marks every pending or approved decision past its 24 hours at `now` as
// expired, inside the caller's hold. The status index answers whether one
// is due, so an operation with nothing to sweep writes nothing for it.
std::expected<void, errs::Error> sweep(sqlite::Connection& c, std::chrono::system_clock::time_point now) {
  std::string oldest = oldest_live(now);
  auto due = c.cached(
      "SELECT EXISTS (SELECT 1 FROM mcp_decisions WHERE status IN ('pending', 'approved') AND created_at < ?1)");
  if (!due) return Unexpected(std::move(due.error()));
  if (auto b = bind_all(**due, oldest); !b) return b;
  auto any = (*due)->step();
  if (!any) return Unexpected(std::move(any.error()));
  if (!*any || (*due)->column_int64(0).value_or(0) == 0) return {};
  return run(c,
             "UPDATE mcp_decisions SET status = 'expired' WHERE status IN ('pending', 'approved') AND created_at < ?1",
             oldest);
}

// Runs `work` in one transaction under one hold of the lock, after the
// lapse sweep at the database's current time; the transaction is committed
// whenever `work` gives an answer, so the sweep stands also when the
// operation is refused, and rolled back on any failure.
template <typename T, typename Work>
std::expected<T, errs::Error> swept(ControlDb& db, Work&& work) {
  return db.with([&](sqlite::Connection& c) -> std::expected<T, errs::Error> {
    // Within a caller's transaction (a chat's message taking in the notes
    // of its decisions) the sweep and the work are part of that one.
    if (c.in_transaction()) {
      if (auto e = sweep(c, db.now()); !e) return Unexpected(std::move(e.error()));
      return work(c);
    }
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return Unexpected(std::move(tx.error()));
    if (auto e = sweep(c, db.now()); !e) return Unexpected(std::move(e.error()));
    std::expected<T, errs::Error> out = work(c);
    if (!out) return out;
    if (auto done = tx->commit(); !done) return Unexpected(std::move(done.error()));
    return out;
  });
}

nlohmann::json canonical(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = canonical(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(canonical(element));
    return out;
  }
  return nlohmann::json(value);
}

// Reads one JSON value of the forms `canonical_json` writes and that read
// back into the very same bytes, keys kept in the order read: no blanks;
// integers of at most 18 digits, no -0; no fractions or exponents (a float's
// shortest text is the writer's to choose); strings escaping exactly what the
// writer escapes, as it does; object keys in strictly ascending byte order, so
// that none repeats. The text must be UTF-8 as a whole, checked beforehand.
class WrittenForm {
 public:
  static bool holds(std::string_view text) {
    WrittenForm f{text};
    return f.value(0) && f.at_ == text.size();
  }

 private:
  explicit WrittenForm(std::string_view text) : s_(text) {}

  static constexpr int kDeepest = 64;

  bool next_is(char c) const { return at_ < s_.size() && s_[at_] == c; }

  bool value(int depth) {
    if (at_ >= s_.size() || depth > kDeepest) return false;
    switch (s_[at_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return integer();
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool integer() {
    std::size_t start = at_;
    if (next_is('-')) ++at_;
    std::size_t digits = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    std::size_t n = at_ - digits;
    if (n == 0 || n > 18) return false;
    if (s_[digits] == '0' && (n > 1 || digits != start)) return false;  // 01, -0
    return !(next_is('.') || next_is('e') || next_is('E'));
  }

  bool string(std::string_view* raw) {
    std::size_t start = ++at_;
    while (at_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        if (raw != nullptr) *raw = s_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ + 1 >= s_.size()) return false;
        char e = s_[at_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          at_ += 2;
          continue;
        }
        // \u00XX, lowercase, only for the control characters without a
        // short form.
        if (e != 'u' || s_.substr(at_ + 2, 2) != "00" || at_ + 6 > s_.size()) return false;
        char hi = s_[at_ + 4], lo = s_[at_ + 5];
        bool lower_hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
        if ((hi != '0' && hi != '1') || !lower_hex) return false;
        int code = (hi - '0') * 16 + (lo <= '9' ? lo - '0' : lo - 'a' + 10);
        if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return false;
        at_ += 6;
        continue;
      }
      ++at_;
    }
    return false;
  }

  bool array(int depth) {
    ++at_;
    if (next_is(']')) return ++at_, true;
    for (;;) {
      if (!value(depth)) return false;
      if (next_is(']')) return ++at_, true;
      if (!next_is(',')) return false;
      ++at_;
    }
  }

  bool object(int depth) {
    ++at_;
    if (next_is('}')) return ++at_, true;
    std::optional<std::string_view> previous;
    for (;;) {
      std::string_view key;
      if (!next_is('"') || !string(&key)) return false;
      if (previous && !(*previous < key)) return false;
      previous = key;
      if (!next_is(':')) return false;
      ++at_;
      if (!value(depth)) return false;
      if (next_is('}')) return ++at_, true;
      if (!next_is(',')) return false;
      ++at_;
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// How a stored text is written as a JSON string: Bare when it is printable
// ASCII needing no escape, so that it goes between the quotes as it
// stands; Escaped when it is other UTF-8; Broken when it is not UTF-8.
enum class TextForm { Bare, Escaped, Broken };

TextForm form_of(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') {
      return text::valid_utf8(s) ? TextForm::Escaped : TextForm::Broken;
    }
  }
  return TextForm::Bare;
}

std::optional<UseRefusal> refusal_of_status(std::string_view status) {
  if (status == "pending") return UseRefusal::Pending;
  if (status == "denied") return UseRefusal::Denied;
  if (status == "used") return UseRefusal::Used;
  if (status == "expired") return UseRefusal::Expired;
  return std::nullopt;
}

}  // namespace

std::string message(UseRefusal refusal, std::string_view id) {
  switch (refusal) {
    case UseRefusal::Missing:
      return fmt::format("No decision {}. Call the tool again without decision_id to ask for approval.", id);
    case UseRefusal::Pending:
      return fmt::format("Decision {} is still waiting for approval in the qel app.", id);
    case UseRefusal::Denied:
      return fmt::format("Decision {} was rejected in the qel app. Do not retry it.", id);
    case UseRefusal::Used:
      return fmt::format("Decision {} has already run. Ask for a new approval to run it again.", id);
    case UseRefusal::Expired:
      return fmt::format("Decision {} expired. Call the tool again without decision_id to ask again.", id);
    case UseRefusal::Changed:
      return fmt::format(
          "Decision {} approved this change before it changed. Call the tool again without decision_id to ask for "
          "approval of it as it is now.",
          id);
    case UseRefusal::Mismatch:
      break;
  }
  return fmt::format("Decision {} approved another action. Call the exact tool and arguments it was approved for.", id);
}

// nlohmann's plain json keeps object keys in a std::map, whose order is the
// keys' byte order.
std::string canonical_json(const Json& value) {
  try {
    return canonical(value).dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

bool reads_back_as_written(std::string_view json) { return text::valid_utf8(json) && WrittenForm::holds(json); }

std::expected<McpDecision, errs::Error> create_decision(ControlDb& db, std::string_view tool, const Json& arguments,
                                                        std::string_view title,
                                                        const std::optional<std::string>& chat_id,
                                                        const std::optional<std::string>& plan_digest) {
  McpDecision d{.id = tarvo_contracts::ids::new_uuid(),
                .tool = std::string(tool),
                .title = std::string(title),
                .status = "pending",
                .chat_id = chat_id,
                .plan_digest = plan_digest};
  std::string stored = canonical_json(arguments);
  return swept<McpDecision>(db, [&](sqlite::Connection& c) -> std::expected<McpDecision, errs::Error> {
    d.created_at = timestamp(db.now());
    const std::string& id = d.id;
    const std::string& now = d.created_at;
    if (auto w = run(c,
                     "INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at, chat_id, plan_digest) "
                     "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7)",
                     id, tool, stored, title, now, chat_id, plan_digest);
        !w) {
      return Unexpected(std::move(w.error()));
    }
    if (chat_id) {
      auto exists = chat_exists(c, *chat_id);
      if (!exists) return Unexpected(std::move(exists.error()));
      if (*exists) {
        NewChatMessage card{.role = "decision", .text = std::string(title), .tool = std::string(tool), .detail = id};
        if (auto m = add_chat_message(c, *chat_id, card, now); !m) return Unexpected(std::move(m.error()));
      }
    }
    // The record as a read of its row gives it, without the read.
    d.arguments = stored_arguments(stored);
    return std::move(d);
  });
}

std::expected<std::optional<Decided>, errs::Error> decide_now(ControlDb& db, std::string_view id, bool approve) {
  using Result = std::expected<std::optional<Decided>, errs::Error>;
  return swept<std::optional<Decided>>(db, [&](sqlite::Connection& c) -> Result {
    static const std::string sql = fmt::format(
        "UPDATE mcp_decisions SET status = ?2, decided_at = ?3 WHERE id = ?1 AND status = 'pending' RETURNING {}",
        kColumns);
    auto changed = query(c, sql, id, approve ? "approved" : "denied", timestamp(db.now()));
    if (!changed) return Unexpected(std::move(changed.error()));
    if (!changed->empty()) return std::optional<Decided>(Decided{std::move(changed->front()), true});
    auto found = query_decision(c, id);
    if (!found) return Unexpected(std::move(found.error()));
    if (!*found) return std::optional<Decided>();
    return std::optional<Decided>(Decided{std::move(**found), false});
  });
}

std::expected<bool, errs::Error> decide(ControlDb& db, std::string_view id, bool approve) {
  auto decided = decide_now(db, id, approve);
  if (!decided) return Unexpected(std::move(decided.error()));
  return *decided && (*decided)->changed;
}

std::expected<std::expected<McpDecision, UseRefusal>, errs::Error> use_decision(
    ControlDb& db, std::string_view id, std::string_view tool, const Json& arguments,
    const std::optional<std::string>& plan_digest) {
  using Used = std::expected<McpDecision, UseRefusal>;
  using Result = std::expected<Used, errs::Error>;
  return swept<Used>(db, [&](sqlite::Connection& c) -> Result {
    // The use reads the clock after the sweep, and checks the age again in
    // its own update, so that the window closes exactly at 24 hours.
    auto at = db.now();
    std::string now = timestamp(at);
    std::string oldest = oldest_live(at);
    auto found = query_decision(c, id);
    if (!found) return Unexpected(std::move(found.error()));
    if (!*found) return Used(std::unexpected(UseRefusal::Missing));
    McpDecision d = std::move(**found);
    if (auto refused = refusal_of_status(d.status)) return Used(std::unexpected(*refused));
    if (d.tool != tool || canonical_json(d.arguments.get()) != canonical_json(arguments)) {
      return Used(std::unexpected(UseRefusal::Mismatch));
    }
    if (!d.plan_digest || d.plan_digest->empty() || d.plan_digest != plan_digest)
      return Used(std::unexpected(UseRefusal::Changed));
    if (auto w = run(c,
                     "UPDATE mcp_decisions SET status = 'used', used_at = ?2 "
                     "WHERE id = ?1 AND status = 'approved' AND created_at >= ?3",
                     id, now, oldest);
        !w) {
      return Unexpected(std::move(w.error()));
    }
    if (c.changes() != 1) return Used(std::unexpected(UseRefusal::Expired));
    d.status = "used";
    d.used_at = now;
    return Used(std::move(d));
  });
}

std::expected<std::optional<McpDecision>, errs::Error> decision(ControlDb& db, std::string_view id) {
  return swept<std::optional<McpDecision>>(db, [&](sqlite::Connection& c) { return query_decision(c, id); });
}

std::expected<std::vector<McpDecision>, errs::Error> decisions(ControlDb& db,
                                                               const std::optional<std::string>& status) {
  // One statement per form, so that a status filter reads the status index
  // from its newest entry instead of sorting the whole table.
  static const std::string all = select("ORDER BY created_at DESC, rowid DESC LIMIT 100");
  static const std::string of_status = select("WHERE status = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 100");
  return swept<std::vector<McpDecision>>(
      db, [&](sqlite::Connection& c) { return status ? query(c, of_status, *status) : query(c, all); });
}

std::expected<std::string, errs::Error> decisions_json(ControlDb& db, const std::optional<std::string>& status) {
  static const std::string all = select("ORDER BY created_at DESC, rowid DESC LIMIT 100");
  static const std::string of_status = select("WHERE status = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 100");
  return swept<std::string>(db, [&](sqlite::Connection& c) -> std::expected<std::string, errs::Error> {
    auto st = c.cached(status ? of_status : all);
    if (!st) return Unexpected(std::move(st.error()));
    if (status) {
      if (auto b = bind_all(**st, *status); !b) return Unexpected(std::move(b.error()));
    }
    std::string out;
    out.reserve(std::size_t{100} * 256);
    out += '[';
    for (bool first = true;; first = false) {
      auto row = (*st)->step();
      if (!row) return Unexpected(std::move(row.error()));
      if (!*row) break;
      if (!first) out += ',';
      const sqlite::Statement& r = **st;
      std::optional<std::string> cells[9];
      TextForm forms[9];
      bool plain = true;
      for (int col = 0; col < 9; ++col) {
        cells[col] = r.column_text(col);
        forms[col] = cells[col] ? form_of(*cells[col]) : TextForm::Bare;
        if (col != 2 && forms[col] == TextForm::Broken) plain = false;
      }
      if (plain && !(cells[2] && forms[2] != TextForm::Broken && WrittenForm::holds(*cells[2]))) plain = false;
      if (!plain) {
        // As `to_json` writes it: the arguments read and written again, and
        // bytes that are not UTF-8 replaced.
        out += to_json(decision_from_row(r)).dump(-1, ' ', false, Json::error_handler_t::replace);
        continue;
      }
      auto member = [&](std::string_view key, int col, bool nullable) {
        out += key;
        if (!cells[col] && nullable) {
          out += "null";
        } else if (forms[col] == TextForm::Bare) {
          out += '"';
          if (cells[col]) out += *cells[col];
          out += '"';
        } else {
          decode::append_json_string(out, *cells[col]);
        }
      };
      member(R"({"id":)", 0, false);
      member(R"(,"tool":)", 1, false);
      out += R"(,"arguments":)";
      out += *cells[2];
      member(R"(,"title":)", 3, false);
      member(R"(,"status":)", 4, false);
      member(R"(,"createdAt":)", 5, false);
      member(R"(,"decidedAt":)", 6, true);
      member(R"(,"usedAt":)", 7, true);
      member(R"(,"chatId":)", 8, true);
      out += '}';
    }
    out += ']';
    return out;
  });
}

std::expected<std::vector<McpDecision>, errs::Error> chat_decisions(ControlDb& db, std::string_view chat_id) {
  static const std::string sql = select("WHERE chat_id = ?1 ORDER BY created_at, rowid");
  return swept<std::vector<McpDecision>>(db, [&](sqlite::Connection& c) { return query(c, sql, chat_id); });
}

Json to_json(const McpDecision& d) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"id", d.id},
              {"tool", d.tool},
              {"arguments", d.arguments.get()},
              {"title", d.title},
              {"status", d.status},
              {"createdAt", d.created_at},
              {"decidedAt", optional(d.decided_at)},
              {"usedAt", optional(d.used_at)},
              {"chatId", optional(d.chat_id)}};
}

}  // namespace tarvo_engine::control
