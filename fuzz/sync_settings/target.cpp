// Fuzz target: a destination sync's settings read from a request body's
// text, then checked against every object of the built-in destinations, and
// each mapped value's transforms run on a few values. A check never fails
// without saying why, and a transform never throws.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/normalise.hpp"
#include "ingest/destination/sync.hpp"

void fuzz::run_one(std::string_view input) {
  namespace d = tarvo_ingest::destination;
  auto settings = d::sync::read_settings_text(input);
  if (!settings) {
    if (settings.error().message.empty()) std::abort();
    return;
  }
  const std::vector<d::sync::Column> columns = {{"email", "VARCHAR"}, {"updated_at", "TIMESTAMP"}};
  for (const auto& file : d::bundled())
    for (const auto& [name, object] : file.objects)
      if (auto problems = settings->check(object, columns))
        for (const auto& p : *problems)
          if (p.empty()) std::abort();
  const nlohmann::ordered_json values[] = {nullptr, " A@b.com ", 12019,
                                           -1.5,    true,        nlohmann::ordered_json::array({1, "x"})};
  for (const auto& [field, mapped] : settings->mapping)
    for (const auto& step : mapped.transforms)
      for (const auto& v : values)
        (void)d::normalise::apply_user_transform(v, step, settings->phone_country.value_or(""));
}
