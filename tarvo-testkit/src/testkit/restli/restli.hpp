// testkit/restli/restli.hpp: what the fake provider reads of a Rest.li 2.0
// query value (LinkedIn's), as the request's form decoding leaves it.
//
//   parse("(start:(year:2024,month:5,day:1),end:(year:2024,month:5,day:31))");
//   // {"start": {"year": "2024", "month": "5", "day": "1"}, "end": {…}}
//   parse("List(urn:li:sponsoredAccount:1,urn:li:sponsoredAccount:2)");   // ["urn:…:1", "urn:…:2"]
//   day_text(*member);                                                   // "2024-05-01"
//
// A record is "(key:value,…)", a list "List(value,…)", anything else a
// text up to the next "," or ")" (colons stay inside texts, as URNs hold
// them). Scalars are kept as texts. Pure functions over their arguments;
// they read connector input and hold for any bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_testkit::restli {

// The value, or none when the text is no Rest.li value from end to end.
std::optional<nlohmann::ordered_json> parse(std::string_view text);

// A date record {year, month, day} as "YYYY-MM-DD"; none for anything else.
std::optional<std::string> day_text(const nlohmann::ordered_json& value);

}  // namespace tarvo_testkit::restli
