// builtin_landings.hpp: the rows each built-in connector's kit account
// lands on a first sync, stream by stream: what the run of every kit at once
// (builtin_runs_test.cpp, where the table is) and each ad connector's
// account test (builtin_ads_accounts_test.cpp) expect.
//
//   EXPECT_EQ(result->runs[0].rows_by_stream, builtin::landed("meta_ads"));
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace builtin {

// A connector and the rows of each stream its kit's account lands.
struct Landing {
  std::string name;
  std::map<std::string, std::uint64_t> rows;
};

// Every built-in connector whose kit plays an account.
const std::vector<Landing>& landings();

// The rows the connector's kit account lands; none for a connector without
// one.
inline const std::map<std::string, std::uint64_t>& landed(std::string_view name) {
  static const std::map<std::string, std::uint64_t> none;
  const auto& all = landings();
  auto it = std::find_if(all.begin(), all.end(), [&](const Landing& l) { return l.name == name; });
  return it == all.end() ? none : it->rows;
}

}  // namespace builtin
