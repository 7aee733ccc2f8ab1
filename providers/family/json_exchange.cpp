#include "providers/family/json_exchange.h"

#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/stream/metered_stream.h"
#include "providers/transport/attempt.h"
#include "providers/transport/observed_stream.h"

namespace korvel {

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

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

// Sends the request and reads the answer's head, whose status and request
// id the attempt learns before anything else. A 2xx head gives the body
// still to be read; any other answer gives its error, the attempt finished
// for it. The references point into the frame of the caller awaiting this.
Task<Result<HttpStream, ProviderError>> open_exchange(const HttpClient& client, JsonExchange& exchange,
                                                      const ProviderRequest& request,
                                                      std::optional<AttemptGuard>& guard) {
  auto opened = co_await client.post_stream(http_request(exchange, request.body));
  if (!opened) co_return failed(guard, ProviderError::from_http(opened.error()));
  HttpStream answer = std::move(*opened);
  if (guard) guard->facts().record_headers(answer.status(), answer.headers(), exchange.request_id_header);
  // The error body is read from the stream, so one that breaks off still
  // yields the status's error.
  if (!is_success(answer.status()))
    co_return failed(guard, co_await error_for_response(std::move(answer), exchange.request_id_header));
  co_return std::move(answer);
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
  auto opened = co_await open_exchange(client, exchange, request, guard);
  if (!opened) co_return unexpected(std::move(opened).error());
  HttpStream answer = std::move(*opened);
  auto text = co_await answer.read_to_end(HttpClientOptions{}.max_body_bytes);
  if (!text) co_return failed(guard, ProviderError::from_http(text.error()));
  auto doc = json::parse(*text);
  if (!doc) co_return failed(guard, ProviderError::transport("error decoding response body: " + doc.error()));
  ParsedUsage usage = exchange.parse_usage(*doc).value_or(ParsedUsage{});
  auto body = json_value_from(*doc);
  if (!body)
    co_return failed(guard, ProviderError::transport("error decoding response body: " + body.error()));
  if (guard) guard->finish_success(usage, UsageCompleteness::final);
  co_return ProviderResponse{usage, std::move(*body), 1, answer.status()};
}

Task<Result<ProviderStream, ProviderError>> exchange_stream(HttpClient client, JsonExchange exchange,
                                                            ProviderRequest request) {
  std::optional<AttemptGuard> guard = begin_attempt(request.attempt, exchange.provider, request.model);
  auto opened = co_await open_exchange(client, exchange, request, guard);
  if (!opened) co_return unexpected(std::move(opened).error());
  ProviderStream stream = metered_passthrough(std::move(*opened), exchange.sniff_usage);
  if (guard) stream = std::make_unique<ObservedStream>(std::move(*guard), std::move(stream));
  co_return stream;
}

} // namespace korvel
