/*
 * Implements the Anthropic transport. exchange_for assembles, per call, the URL, headers,
 * credential and usage parsers into a JsonExchange. complete and stream first write the body's
 * stream flag, then hand the exchange and the request to the shared exchange_complete or
 * exchange_stream, together with the class's client. The configuration is only read by calls, so
 * setters must run before the transport is shared.
 */
#include "providers/anthropic/transport.h"

#include "providers/transport/json_exchange.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

Anthropic::Anthropic(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {}

void Anthropic::set_headers(HeaderMap headers) { headers_ = strip_transport_owned(std::move(headers)); }

JsonExchange Anthropic::exchange_for(const ProviderRequest& request) const {
  JsonExchange exchange;
  exchange.provider = slug();
  exchange.url = endpoint_url(base_url_, "/v1/messages");
  // Per-call headers are merged over the base headers. The version and credential headers are set
  // after the merge, so the transport sets them itself.
  exchange.headers = merge_call_headers(headers_, request.headers);
  exchange.headers.set("anthropic-version", std::string(kAnthropicVersion));
  // The credential is always sent, even an empty one.
  if (bearer_)
    exchange.headers.set("authorization", "Bearer " + api_key_);
  else
    exchange.headers.set("x-api-key", api_key_);
  exchange.request_id_header = std::string(kAnthropicRequestIdHeader);
  exchange.parse_usage = parse_anthropic_usage;
  exchange.sniff_usage = anthropic::sniff_usage_line;
  return exchange;
}

Task<Result<ProviderResponse, ProviderError>> Anthropic::complete(ProviderRequest request) const {
  // A body that is not an object, such as null or an array, is sent unchanged without a stream
  // flag.
  if (request.body.is_object()) request.body["stream"] = false;
  // The exchange is built before the request is moved, because exchange_for reads the request's
  // headers.
  JsonExchange exchange = exchange_for(request);
  return exchange_complete(client_, std::move(exchange), std::move(request));
}

Task<Result<ProviderStream, ProviderError>> Anthropic::stream(ProviderRequest request) const {
  if (request.body.is_object()) request.body["stream"] = true;
  JsonExchange exchange = exchange_for(request);
  return exchange_stream(client_, std::move(exchange), std::move(request));
}

} // namespace korvel
