/*
 * Sends a provider's JSON body by HTTP POST and turns the answer into either a whole parsed
 * response or a metered stream. Both paths open the stream first and record status and headers on
 * the attempt guard when there is one. Both send any non-2xx status through error_for_response.
 * Every failure goes through failed, so an observed attempt is finished with the same error the
 * caller gets.
 */
#include "providers/json_exchange.h"

#include "core/chat/json_value.h"
#include "core/json_doc.h"
#include "providers/attempt.h"
#include "providers/metered_stream.h"
#include "providers/observed_stream.h"

namespace korvel {

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The exchange's url and headers are moved out, so they are empty after this call; the body is
// appended as JSON text to the empty request body.
HttpRequest http_request(JsonExchange& exchange, const nlohmann::json& body) {
  HttpRequest http;
  http.url = std::move(exchange.url);
  http.headers = std::move(exchange.headers);
  append_json_value(http.body, body);
  return http;
}

// Finishes the attempt (when observed) for `error` and hands it back.
Unexpected<ProviderError> failed(std::optional<AttemptGuard>& guard, ProviderError error) {
  if (guard) guard->finish_error(error);
  return unexpected(std::move(error));
}

} // namespace

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/')
    base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

Task<Result<ProviderResponse, ProviderError>> exchange_complete(HttpClient client, JsonExchange exchange,
                                                                ProviderRequest request) {
  std::optional<AttemptGuard> guard = begin_attempt(request.attempt, exchange.provider, request.model);
  const std::optional<std::string> extra = exchange.request_id_header;
  // The head first, so the attempt learns the status and request id before
  // the body is read, and an error body that breaks off still yields the
  // status's error.
  auto opened = co_await client.post_stream(http_request(exchange, request.body));
  if (!opened) co_return failed(guard, ProviderError::from_http(opened.error()));
  HttpStream answer = std::move(*opened);
  const std::uint16_t status = answer.status();
  if (guard) guard->facts().record_headers(status, answer.headers(), extra);
  if (!is_success(status)) co_return failed(guard, co_await error_for_response(std::move(answer), extra));

  // The limit is the default from HttpClientOptions, not this client's own setting; a read that
  // fails, including one over the limit, is mapped by from_http.
  auto text = co_await answer.read_to_end(HttpClientOptions{}.max_body_bytes);
  if (!text) co_return failed(guard, ProviderError::from_http(text.error()));
  auto doc = json::parse(*text);
  if (!doc) co_return failed(guard, ProviderError::transport("error decoding response body: " + doc.error()));
  // Usage that cannot be parsed becomes a default ParsedUsage instead of failing the call.
  ParsedUsage usage = exchange.parse_usage(*doc).value_or(ParsedUsage{});
  auto body = json_value_from(*doc);
  if (!body)
    co_return failed(guard, ProviderError::transport("error decoding response body: " + body.error()));
  if (guard) guard->finish_success(usage, UsageCompleteness::final);
  co_return ProviderResponse{usage, std::move(*body), 1, status};
}

Task<Result<ProviderStream, ProviderError>> exchange_stream(HttpClient client, JsonExchange exchange,
                                                            ProviderRequest request) {
  std::optional<AttemptGuard> guard = begin_attempt(request.attempt, exchange.provider, request.model);
  const std::optional<std::string> extra = exchange.request_id_header;
  auto opened = co_await client.post_stream(http_request(exchange, request.body));
  if (!opened) co_return failed(guard, ProviderError::from_http(opened.error()));
  HttpStream answer = std::move(*opened);
  if (guard) guard->facts().record_headers(answer.status(), answer.headers(), extra);
  if (!is_success(answer.status()))
    co_return failed(guard, co_await error_for_response(std::move(answer), extra));
  // Once the guard is moved into the wrapping ObservedStream, this function does not finish a
  // successful attempt itself.
  ProviderStream stream = metered_passthrough(std::move(answer), exchange.sniff_usage);
  if (guard) stream = std::make_unique<ObservedStream>(std::move(*guard), std::move(stream));
  co_return stream;
}

} // namespace korvel
