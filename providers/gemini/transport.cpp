/*
 * Implements the Gemini Provider. Each complete or stream call first checks the model name. It
 * then builds a JsonExchange holding the URL with the model in its path, the merged headers, the
 * key and the Gemini usage parsers. That exchange goes, with the request, to the shared exchange
 * runners. Configuration given to the constructor, set_headers and set_bearer is only read during
 * calls.
 */
#include "providers/gemini/transport.h"

#include "core/json_doc.h"
#include "providers/runtime/ready_task.h"
#include "providers/transport/json_exchange.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

Result<Ok, ProviderError> check_gemini_model(std::string_view model) {
  bool fits = !model.empty();
  for (char c : model) {
    auto byte = static_cast<unsigned char>(c);
    // An empty name starts unfit, and any space, control, non-ASCII, '?' or '#' byte makes it
    // unfit.
    if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#') fits = false;
  }
  if (fits) return Ok{};
  return unexpected(ProviderError::invalid_request("Gemini model name " + json::debug_quoted(model) +
                                                   " cannot be placed in a URL path"));
}

Gemini::Gemini(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {}

void Gemini::set_headers(HeaderMap headers) { headers_ = strip_transport_owned(std::move(headers)); }

std::string Gemini::url(std::string_view model, bool stream) const {
  std::string path = "/models/";
  path += model;
  path += stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
  return endpoint_url(base_url_, path);
}

JsonExchange Gemini::exchange_for(const ProviderRequest& request, bool stream) const {
  JsonExchange exchange;
  exchange.provider = slug();
  exchange.url = url(request.model, stream);
  // Base headers come first and the request's own headers are merged over them; the credential is
  // written after the merge.
  exchange.headers = merge_call_headers(headers_, request.headers);
  // Sent even when empty: the provider, not this transport, judges the key.
  if (bearer_)
    exchange.headers.set("authorization", "Bearer " + api_key_);
  else
    exchange.headers.set("x-goog-api-key", api_key_);
  exchange.parse_usage = parse_gemini_usage;
  exchange.sniff_usage = gemini::sniff_usage_line;
  return exchange;
}

Task<Result<ProviderResponse, ProviderError>> Gemini::complete(ProviderRequest request) const {
  // A refused name returns an already finished failed task, so no URL is built and nothing is
  // sent.
  if (auto checked = check_gemini_model(request.model); !checked)
    return ready_task(Result<ProviderResponse, ProviderError>(unexpected(std::move(checked).error())));
  JsonExchange exchange = exchange_for(request, false);
  return exchange_complete(client_, std::move(exchange), std::move(request));
}

Task<Result<ProviderStream, ProviderError>> Gemini::stream(ProviderRequest request) const {
  if (auto checked = check_gemini_model(request.model); !checked)
    return ready_task(Result<ProviderStream, ProviderError>(unexpected(std::move(checked).error())));
  JsonExchange exchange = exchange_for(request, true);
  return exchange_stream(client_, std::move(exchange), std::move(request));
}

} // namespace korvel
