// proxy_settings: which proxy a request uses, from the usual environment
// variables. libcurl only reads lower-case http_proxy (upper-case HTTP_PROXY
// can be planted by a CGI request's "Proxy:" header), and we must honour
// both cases, so the client reads the environment itself and always tells
// libcurl the proxy and exception list explicitly.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

struct ProxySettings {
  std::string http;     // http_proxy / HTTP_PROXY
  std::string https;    // https_proxy / HTTPS_PROXY
  std::string all;      // all_proxy / ALL_PROXY: any scheme without its own
  std::string no_proxy; // no_proxy / NO_PROXY, in libcurl's list syntax

  // Reads the variables (lower case wins over upper case; empty counts as
  // unset). Upper-case HTTP_PROXY is ignored when REQUEST_METHOD is set, i.e.
  // inside a CGI request, where any client could have set it.
  static ProxySettings from_environment();

  // The proxy for `url` by its scheme, falling back to `all`; "" for none.
  // NO_PROXY matching is left to libcurl (CURLOPT_NOPROXY).
  const std::string& proxy_for(std::string_view url) const noexcept;
};

} // namespace korvel
