// contracts/json_value.hpp: an owned JSON value that headers can hold
// without the full JSON library.
//
//   JsonValue data(nlohmann::ordered_json{{"version", "7"}});
//   data.get()["streams"] = nlohmann::ordered_json::array();
//
// A value type: copying copies the value. Objects keep their keys in
// insertion order. A default or moved-from JsonValue holds null.
#pragma once
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_contracts {

class JsonValue {
 public:
  JsonValue();
  JsonValue(nlohmann::ordered_json value);  // NOLINT: implicit, a JSON value is one
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::ordered_json& get() const;
  nlohmann::ordered_json& get();

  bool operator==(const JsonValue& other) const;

 private:
  // Null when the value is JSON null, which spares an allocation for the
  // common empty payload.
  std::unique_ptr<nlohmann::ordered_json> value_;
};

}  // namespace tarvo_contracts
