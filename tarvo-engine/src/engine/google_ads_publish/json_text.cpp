#include "engine/google_ads_publish/json_text.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

using Handler = nlohmann::detail::error_handler_t;

// Appends to one text: the punctuation as given, texts and values through
// nlohmann's own serializer, so that every byte is the one `dump` writes.
class Writer {
 public:
  explicit Writer(Handler handler)
      : serializer_(nlohmann::detail::output_adapter<char, std::string>(out_), ' ', handler) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  // A text as a JSON string: plain visible ASCII is copied, anything else
  // goes through the serializer.
  Writer& text(std::string_view s) {
    bool plain = true;
    for (unsigned char c : s) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      value(Json(std::string(s)));
    }
    return *this;
  }
  Writer& value(const Json& v) {
    serializer_.dump(v, false, false, 0);
    return *this;
  }
  Writer& optional_text(const std::optional<std::string>& s) { return s ? text(*s) : raw("null"); }
  // `,"key":`; the keys are this file's constants.
  Writer& key(std::string_view k) {
    out_ += ",\"";
    out_ += k;
    out_ += "\":";
    return *this;
  }
  std::size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  nlohmann::detail::serializer<Json> serializer_;
};

void change_members(Writer& w, const Change& c) {
  w.raw("\"key\":").text(c.key);
  w.key("op").text(op_name(c.op));
  w.key("resource").text(c.resource);
  if (c.resource_name) w.key("resourceName").text(*c.resource_name);
  if (c.parent) w.key("parent").text(*c.parent);
  if (c.owner) w.key("owner").text(*c.owner);
  if (c.replaces) w.key("replaces").text(*c.replaces);
  if (c.identity) {
    w.key("identity").raw("[");
    bool first = true;
    for (const auto& v : *c.identity) {
      w.raw(first ? "{\"path\":" : ",{\"path\":").text(v.path).key("value").value(v.value).raw("}");
      first = false;
    }
    w.raw("]");
  }
  w.key("fields").raw("[");
  bool first = true;
  for (const auto& f : c.fields) {
    w.raw(first ? "{\"path\":" : ",{\"path\":").text(f.path);
    w.key("before").value(f.before).key("after").value(f.after).raw("}");
    first = false;
  }
  w.raw("]");
}

void change(Writer& w, const Change& c) {
  w.raw("{");
  change_members(w, c);
  w.raw("}");
}

void verified(Writer& w, const VerifiedChange& v) {
  w.raw("{");
  change_members(w, v.change);
  if (v.current) w.key("current").value(*v.current);
  if (v.new_resource_name) w.key("newResourceName").text(*v.new_resource_name);
  if (v.observed) w.key("observed").value(*v.observed);
  w.raw("}");
}

void verified_list(Writer& w, const std::vector<VerifiedChange>& changes) {
  w.raw("[");
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i) w.raw(",");
    verified(w, changes[i]);
  }
  w.raw("]");
}

// The members after the receipt's changes and operations: the currency
// when there is one, the state and the message.
void receipt_tail(Writer& w, const ChangeBatch& b, State state, const std::optional<std::string>& message) {
  if (b.currency) w.key("currency").text(*b.currency);
  if (state == State::Dispatching)
    w.key("state").text(state_name(State::Unknown)).key("message").text(kMaybeReached);
  else
    w.key("state").text(state_name(state)).key("message").optional_text(message);
  w.raw("}");
}

}  // namespace

std::string validate_body(std::string_view api_version, const std::vector<Change>& changes) {
  Writer w(Handler::strict);
  w.raw("{\"action\":\"validate\"").key("apiVersion").text(api_version).key("changes").raw("[");
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i) w.raw(",");
    change(w, changes[i]);
  }
  w.raw("]}");
  return w.take();
}

std::string request_body(const ChangeBatch& batch, std::string_view action,
                         std::optional<std::int64_t> dispatched_at_us) {
  Writer w(Handler::strict);
  w.raw("{\"action\":").text(action).key("apiVersion").text(batch.api_version).key("changes").raw("[");
  for (std::size_t i = 0; i < batch.changes.size(); ++i) {
    if (i) w.raw(",");
    change(w, batch.changes[i].change);
  }
  w.raw("]");
  if (action == "reconcile" && dispatched_at_us) {
    if (auto at = millisecond_time(*dispatched_at_us)) w.key("dispatchedAt").text(*at);
  } else if (action == "publish") {
    w.key("proof").text(batch.proof);
  }
  w.raw("}");
  return w.take();
}

std::string batch_text(const ChangeBatch& b, BatchTextParts* parts) {
  Writer w(Handler::strict);
  w.raw("{\"id\":").text(b.id);
  w.key("customerId").text(b.customer_id);
  w.key("accountName").text(b.account_name);
  BatchTextParts at;
  at.head_end = w.size();
  w.key("managerId").optional_text(b.manager_id);
  w.key("apiVersion").text(b.api_version);
  w.key("currency").optional_text(b.currency);
  w.key("selections").raw("[");
  for (std::size_t i = 0; i < b.selections.size(); ++i) {
    const Selection& s = b.selections[i];
    w.raw(i ? ",{\"resourceName\":" : "{\"resourceName\":").text(s.resource_name).key("path").text(s.path);
    w.key("expected").raw("{\"google\":").value(s.expected.google).key("local").value(s.expected.local).raw("}}");
  }
  w.raw("]").key("changes");
  at.changes_begin = w.size();
  verified_list(w, b.changes);
  at.changes_end = w.size();
  w.key("operations");
  at.operations_begin = w.size();
  w.value(b.operations);
  at.operations_end = w.size();
  w.key("proof").text(b.proof).raw("}");
  if (parts) *parts = at;
  return w.take();
}

std::string receipt_text(const ChangeBatch& b, State state, const std::optional<std::string>& message) {
  Writer w(Handler::replace);
  w.raw("{\"id\":").text(b.id);
  w.key("customerId").text(b.customer_id);
  w.key("accountName").text(b.account_name);
  w.key("changes");
  verified_list(w, b.changes);
  w.key("operations").value(b.operations);
  receipt_tail(w, b, state, message);
  return w.take();
}

std::string receipt_text(std::string_view stored, const BatchTextParts& parts, const ChangeBatch& b, State state,
                         const std::optional<std::string>& message) {
  Writer w(Handler::replace);
  w.raw(stored.substr(0, parts.head_end)).key("changes");
  w.raw(stored.substr(parts.changes_begin, parts.changes_end - parts.changes_begin)).key("operations");
  w.raw(stored.substr(parts.operations_begin, parts.operations_end - parts.operations_begin));
  receipt_tail(w, b, state, message);
  return w.take();
}

}  // namespace tarvo_engine::google_ads_publish
