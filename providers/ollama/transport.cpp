/*
 * Builds the JSON exchange for each Ollama call and forces the body's "stream" flag to match the
 * entry point, then hands the exchange to the shared complete or stream helper.
 */
#include "providers/ollama/transport.h"

#include "providers/stream/usage_sniffer.h"
#include "providers/transport/json_exchange.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

void Ollama::set_headers(HeaderMap headers) { headers_ = strip_transport_owned(std::move(headers)); }

JsonExchange Ollama::exchange_for(const ProviderRequest& request) const {
  JsonExchange exchange;
  exchange.provider = "ollama";
  exchange.url = endpoint_url(base_url_, "/api/chat");
  // Call headers are merged over the base headers, and the bearer key is set afterwards, so it is
  // applied last.
  exchange.headers = merge_call_headers(headers_, request.headers);
  if (api_key_) exchange.headers.set("authorization", "Bearer " + *api_key_);
  exchange.parse_usage = parse_ollama_usage;
  exchange.sniff_usage = ollama::sniff_usage_line;
  return exchange;
}

Task<Result<ProviderResponse, ProviderError>> Ollama::complete(ProviderRequest request) const {
  // Only an object body can carry the flag; any other body is sent as given.
  if (request.body.is_object()) request.body["stream"] = false;
  JsonExchange exchange = exchange_for(request);
  return exchange_complete(client_, std::move(exchange), std::move(request));
}

Task<Result<ProviderStream, ProviderError>> Ollama::stream(ProviderRequest request) const {
  if (request.body.is_object()) request.body["stream"] = true;
  JsonExchange exchange = exchange_for(request);
  return exchange_stream(client_, std::move(exchange), std::move(request));
}

} // namespace korvel
