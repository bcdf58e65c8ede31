// canonical/customers.hpp: the ID systems of customer identifiers and the
// SQL of a source's customer records (one row per record, its identifiers
// normalised the way identity matches them).
//
//   customers::named_system("email", "Shop", id);     // {email, shared, email}
//   customers::record_system("My Shop", "3f2a9c1e-…");  // {my_shop_3f2a9c1e_user_id, record, exact}
//   auto sql = customers::source_records_sql(spec, inner_select);
//
// Pure text; nothing fails and nothing runs. Safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_canonical::customers {

struct SystemSpec {
  std::string key;
  std::string kind;           // "shared", "record" or "device"
  std::string normalisation;  // "exact", "email" or "e164_phone"

  bool operator==(const SystemSpec&) const = default;
};

// Who owns customer records: a source, or a model ("model" as owner name).
struct RecordOwner {
  std::string name;  // the owner's name; "model" for a model
  std::string id;
};

SystemSpec email_system();
SystemSpec phone_system();
// "{slug}_{first 8 id characters}_{suffix}", cut to 64 bytes: the slug is the
// owner name lower-cased in ASCII with every other character than a letter
// or digit one "_"; "source" when it does not begin with a letter.
SystemSpec scoped_system(std::string_view owner_name, std::string_view owner_id, std::string_view suffix,
                         std::string_view kind);
SystemSpec record_system(std::string_view owner_name, std::string_view owner_id);
SystemSpec device_system(std::string_view owner_name, std::string_view owner_id);
// email for a key column named "email" or ending in "_email", else the
// owner's record system.
SystemSpec key_system(std::string_view owner_name, std::string_view owner_id, std::string_view key_column);
// "email", "phone", "record" or "device" (exactly); none for any other name.
std::optional<SystemSpec> named_system(std::string_view name, std::string_view owner_name, std::string_view owner_id);
// "account" for a shared system, else "source/{id}" or "model/{id}".
std::string scope(const SystemSpec& system, bool model_owner, std::string_view owner_id);
// The SQL of the normalised value of `value_sql`: an e-mail trimmed and in
// lower case, NULL when it holds no "@".
std::string normalize(std::string_view value_sql, std::string_view normalisation);
// A phone's identifier: the E.164 form of a valid number written with its
// country code, else "+" and its digits when it has 7 or more, else NULL;
// the database needs `phones::install`.
std::string phone_e164(std::string_view value_sql);
// "__identifier_{index}".
std::string identifier_column(std::size_t index);
// Every column of the row but the loader's bookkeeping, as one JSON object.
std::string every_attribute();

struct Identifier {
  std::string column;
  SystemSpec system;
};

struct CustomerRecordsSpec {
  SystemSpec system;  // the system of the record key
  std::vector<Identifier> identifiers;
  RecordOwner owner;
  std::string model_name;
  std::optional<int> version;
};

// The customer records over `inner_sql`, which yields the user role's
// columns and one identifier_column(i) per identifier.
std::string source_records_sql(const CustomerRecordsSpec& spec, std::string_view inner_sql);

}  // namespace tarvo_canonical::customers
