// browser_get.hpp: a GET as a browser sent to an address makes it: no
// redirect followed, no proxy, the body dropped.
//
//   auto got = test::browser_get(started["url"]);   // got.status 302, got.location "tarvo://oauth/…"
#pragma once
#include <string>

#include <curl/curl.h>

namespace test {

// Its status (0 when the request failed) and the Location it was sent on.
struct BrowserGot {
  long status = 0;
  std::string location;
};

inline BrowserGot browser_get(const std::string& url) {
  BrowserGot got;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) got.location = location;
  }
  curl_easy_cleanup(curl);
  return got;
}

}  // namespace test
