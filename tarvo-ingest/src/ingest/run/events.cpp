#include "ingest/run/events.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_ingest::events {

using Json = nlohmann::ordered_json;

void Events::log(std::string_view level, std::string_view message) {
  Json fields = Json::object();
  fields["level"] = level;
  fields["message"] = message;
  emit("log", fields);
}

void CollectingEvents::emit(std::string_view kind, const Json& fields) {
  auto copy = std::make_shared<const Json>(fields);
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(kind), std::move(copy)});
}

std::vector<Event> CollectingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> CollectingEvents::of(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& e : events_) {
    if (e.kind == kind) out.push_back(*e.fields);
  }
  return out;
}

std::vector<std::string> CollectingEvents::kinds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.kind);
  return out;
}

}  // namespace tarvo_ingest::events
