// What every test executable clears from its environment before main. The
// tests reach only fakes on this machine, so a proxy set for the machine (as
// one behind a company's proxy sets for its downloads) would send their
// requests to it instead. The variables curl reads for a proxy are cleared;
// a test of the proxy rules sets its own.
#include <cstdlib>
#include <initializer_list>

namespace {

[[maybe_unused]] const bool kProxiesCleared = [] {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  return true;
}();

}  // namespace
