// support/fake_publish_endpoint.hpp: a stand-in for the Google Ads publish
// endpoint, answering validate, publish and reconcile bodies the way its
// contract says: a validation echoes every change with Google's current
// values of its paths, one "<lowerCamel>Operation" per change and a proof; a
// publish with that proof applies the changes to its own copy of the account
// and answers "confirmed" with the read-back of each change; a reconcile
// answers from that copy.
//
//   FakePublishEndpoint google(types, "123", {{kKeyword, {{"cpc_bid_micros", 1000000}}}});
//   Json answer = google.answer(body);         // the Response the endpoint sends
//
// Not thread-safe on its own; the HTTP wrapper serialises calls.
#pragma once
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::test {

class FakePublishEndpoint {
 public:
  using Json = nlohmann::ordered_json;

  FakePublishEndpoint(google_ads_types::TypeList types, std::string customer, std::map<std::string, Json> account)
      : types_(std::move(types)), customer_(std::move(customer)), account_(std::move(account)) {}

  Json answer(const Json& body) {
    const std::string action = body.value("action", "");
    if (action == "validate") return validate(body);
    if (action == "publish") {
      if (!body.contains("proof") || body["proof"] != proof_for(body["changes"])) return Json{{"state", "rejected"}};
      return publish(body["changes"], true);
    }
    if (action == "reconcile") return publish(body["changes"], false);
    return Json{{"state", "rejected"}, {"message", "Unknown action."}};
  }

  const std::map<std::string, Json>& account() const { return account_; }
  int applied() const { return applied_; }

  static std::string camel(std::string_view snake) {
    std::string out;
    for (std::size_t i = 0; i < snake.size(); ++i) {
      char c = snake[i];
      if (c == '_' && i + 1 < snake.size() &&
          ((snake[i + 1] >= 'a' && snake[i + 1] <= 'z') || (snake[i + 1] >= '0' && snake[i + 1] <= '9'))) {
        char n = snake[++i];
        out.push_back(n >= 'a' && n <= 'z' ? static_cast<char>(n - 'a' + 'A') : n);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

 private:
  std::string proof_for(const Json& changes) const { return "proof-" + std::to_string(changes.dump().size()); }

  static void put(Json& object, std::string_view path, const Json& value) {
    Json* at = &object;
    std::string_view rest = path;
    for (;;) {
      auto dot = rest.find('.');
      std::string key = camel(rest.substr(0, dot));
      if (dot == std::string_view::npos) {
        (*at)[key] = value;
        return;
      }
      at = &(*at)[key];
      rest.remove_prefix(dot + 1);
    }
  }

  Json values_of(const std::string& name, const Json& paths) const {
    Json out = Json::object();
    auto it = account_.find(name);
    for (const auto& p : paths) {
      std::string path = p.get<std::string>();
      if (it != account_.end() && it->second.contains(path)) out[path] = it->second[path];
    }
    return out;
  }

  static Json field_paths(const Json& change) {
    Json paths = Json::array();
    for (const auto& f : change["fields"]) paths.push_back(f["path"]);
    return paths;
  }

  Json validate(const Json& body) const {
    Json changes = Json::array();
    Json operations = Json::array();
    for (const auto& c : body["changes"]) {
      Json echoed = c;
      const std::string op = c["op"];
      const std::string key = camel(c["resource"].get<std::string>()) + "Operation";
      Json inner = Json::object();
      if (op == "remove") {
        Json paths = Json::array();
        for (const auto& iv : c.value("identity", Json::array())) paths.push_back(iv["path"]);
        echoed["current"] = values_of(c["resourceName"], paths);
        inner["remove"] = c["resourceName"];
      } else if (op == "create") {
        Json create = Json::object();
        create[c["resource"] == "campaign_criterion" ? "campaign" : "adGroup"] = c["parent"];
        for (const auto& f : c["fields"]) put(create, f["path"].get<std::string>(), f["after"]);
        inner["create"] = std::move(create);
      } else {
        echoed["current"] = values_of(c["resourceName"], field_paths(c));
        Json update = Json{{"resourceName", c["resourceName"]}};
        std::string mask;
        for (const auto& f : c["fields"]) {
          put(update, f["path"].get<std::string>(), f["after"]);
          mask += (mask.empty() ? "" : ",") + f["path"].get<std::string>();
        }
        inner["update"] = std::move(update);
        inner["updateMask"] = mask;
      }
      changes.push_back(std::move(echoed));
      operations.push_back(Json{{key, std::move(inner)}});
    }
    return Json{{"state", "validated"},
                {"proof", proof_for(body["changes"])},
                {"changes", std::move(changes)},
                {"operations", std::move(operations)},
                {"currency", "EUR"}};
  }

  std::string mutate_of(const std::string& resource) const {
    auto it = types_.resources.find(resource);
    return it != types_.resources.end() && it->second.mutate ? *it->second.mutate : resource;
  }

  Json publish(const Json& changes, bool apply) {
    Json observed = Json::array();
    for (const auto& c : changes) {
      const std::string op = c["op"];
      Json seen{{"key", c["key"]}};
      if (op == "remove") {
        seen["resourceName"] = c["resourceName"];
        if (apply) account_.erase(c["resourceName"].get<std::string>());
      } else if (op == "create") {
        std::string parent = c["parent"];
        std::string name;
        auto known = created_.find(c["key"].get<std::string>());
        if (known != created_.end()) {
          name = known->second;
        } else {
          name = "customers/" + customer_ + "/" + mutate_of(c["resource"]) + "/" +
                 parent.substr(parent.rfind('/') + 1) + "~" + std::to_string(next_id_++);
          if (apply) created_[c["key"].get<std::string>()] = name;
        }
        if (apply)
          for (const auto& f : c["fields"]) account_[name][f["path"].get<std::string>()] = f["after"];
        seen["newResourceName"] = name;
        seen["values"] = values_of(name, field_paths(c));
      } else {
        std::string name = c["resourceName"];
        if (apply)
          for (const auto& f : c["fields"]) account_[name][f["path"].get<std::string>()] = f["after"];
        seen["resourceName"] = name;
        seen["values"] = values_of(name, field_paths(c));
      }
      observed.push_back(std::move(seen));
    }
    if (apply) ++applied_;
    return Json{{"state", "confirmed"}, {"observed", std::move(observed)}};
  }

  google_ads_types::TypeList types_;
  std::string customer_;
  std::map<std::string, Json> account_;
  std::map<std::string, std::string> created_;
  int next_id_ = 900;
  int applied_ = 0;
};

}  // namespace tarvo_engine::test
