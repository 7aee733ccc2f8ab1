/*
 * Builds ProxySettings from environment variables, reading each lower-case name before its
 * upper-case one, and picks the proxy for a URL by a case-insensitive scheme prefix.
 */
#include "providers/http/proxy_settings.h"

#include <cstdlib>

namespace korvel {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string first_set(const char* lower, const char* upper) {
  std::string v = env(lower);
  // An unset and an empty variable both come back empty, so an empty lower-case value falls
  // through to the upper-case one.
  return v.empty() ? env(upper) : v;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    // Only s is folded to lower case, so prefix must already be lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

} // namespace

ProxySettings ProxySettings::from_environment() {
  ProxySettings s;
  s.http = env("http_proxy");
  if (s.http.empty() && env("REQUEST_METHOD").empty()) s.http = env("HTTP_PROXY");
  s.https = first_set("https_proxy", "HTTPS_PROXY");
  s.all = first_set("all_proxy", "ALL_PROXY");
  s.no_proxy = first_set("no_proxy", "NO_PROXY");
  return s;
}

const std::string& ProxySettings::proxy_for(std::string_view url) const noexcept {
  if (starts_with_nocase(url, "https://") && !https.empty()) return https;
  if (starts_with_nocase(url, "http://") && !http.empty()) return http;
  return all;
}

} // namespace korvel
