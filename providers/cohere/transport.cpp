/*
 * Cohere's v2 chat transport: exchange_for builds one JsonExchange per call with the URL, the
 * merged headers, the bearer credential and Cohere's usage parsers. complete and stream each set
 * the body's stream switch first, then pass the exchange to the shared JSON exchange runner.
 */
#include "providers/cohere/transport.h"

#include "providers/transport/json_exchange.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

Cohere::Cohere(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {}

void Cohere::set_headers(HeaderMap headers) { headers_ = strip_transport_owned(std::move(headers)); }

JsonExchange Cohere::exchange_for(const ProviderRequest& request) const {
  JsonExchange exchange;
  exchange.provider = "cohere";
  exchange.url = endpoint_url(base_url_, "/v2/chat");
  exchange.headers = merge_call_headers(headers_, request.headers);
  // Written after the merged headers, so the credential is applied last.
  exchange.headers.set("authorization", "Bearer " + api_key_);
  exchange.parse_usage = parse_cohere_usage;
  exchange.sniff_usage = cohere::sniff_usage_line;
  return exchange;
}

Task<Result<ProviderResponse, ProviderError>> Cohere::complete(ProviderRequest request) const {
  // A body that is not a JSON object is passed on unchanged, with no stream switch written.
  if (request.body.is_object()) request.body["stream"] = false;
  JsonExchange exchange = exchange_for(request);
  return exchange_complete(client_, std::move(exchange), std::move(request));
}

Task<Result<ProviderStream, ProviderError>> Cohere::stream(ProviderRequest request) const {
  if (request.body.is_object()) request.body["stream"] = true;
  JsonExchange exchange = exchange_for(request);
  return exchange_stream(client_, std::move(exchange), std::move(request));
}

} // namespace korvel
