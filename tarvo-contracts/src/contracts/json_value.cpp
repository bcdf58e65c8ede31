/*
 * Stores a JSON value behind an owning pointer, where an empty pointer stands for null. Copies
 * duplicate the pointed-to value and moves hand the pointer over. Const reads of an empty one
 * share a static null, while mutable access first allocates a null of its own.
 */
#include "contracts/json_value.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_contracts {

namespace {
const nlohmann::ordered_json& null_value() {
  static const nlohmann::ordered_json null_json = nullptr;
  return null_json;
}
}  // namespace

JsonValue::JsonValue() = default;

JsonValue::JsonValue(nlohmann::ordered_json value) {
  if (!value.is_null()) value_ = std::make_unique<nlohmann::ordered_json>(std::move(value));
}

JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr) {}

JsonValue::JsonValue(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr;
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;

// Defaulted here, where ordered_json is a complete type, as unique_ptr needs to delete it.
JsonValue::~JsonValue() = default;

const nlohmann::ordered_json& JsonValue::get() const { return value_ ? *value_ : null_value(); }

nlohmann::ordered_json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<nlohmann::ordered_json>(nullptr);
  return *value_;
}

// Going through get() makes an empty pointer equal to an allocated null, which mutable access can
// leave behind.
bool JsonValue::operator==(const JsonValue& other) const { return get() == other.get(); }

}  // namespace tarvo_contracts
