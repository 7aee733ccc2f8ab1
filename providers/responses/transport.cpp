/*
 * Implements the Responses transport: the check of request bodies and the calls that send them.
 * Both complete and stream validate the body, set its "stream" flag, and hand a JsonExchange built
 * by exchange_for to the shared exchange functions. A failure found before sending comes back as
 * an already-settled task. The exchange carries the Responses usage parser and line sniffer, so
 * usage is read from whole answers and from stream lines alike.
 */
#include "providers/responses/transport.h"

#include "providers/runtime/ready_task.h"
#include "providers/stream/usage_sniffer.h"
#include "providers/transport/json_exchange.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

// Only the type of "input" is checked; other fields are passed on as they are.
Result<Ok, ProviderError> validate_responses_body(const nlohmann::json& body) {
  if (!body.is_object())
    return unexpected(ProviderError::invalid_request("Responses request must be a JSON object"));
  auto input = body.find("input");
  if (input == body.end() || !(input->is_string() || input->is_array()))
    return unexpected(ProviderError::invalid_request("Responses request requires string or array input"));
  return Ok{};
}

OpenAiResponses::OpenAiResponses(std::string slug, std::string base_url, std::string bearer_token)
    : slug_(std::move(slug)), base_url_(std::move(base_url)), bearer_token_(std::move(bearer_token)) {}

void OpenAiResponses::set_headers(HeaderMap headers) { headers_ = strip_transport_owned(std::move(headers)); }

JsonExchange OpenAiResponses::exchange_for(const ProviderRequest& request) const {
  JsonExchange exchange;
  exchange.provider = slug_;
  exchange.url = endpoint_url(base_url_, "/responses");
  exchange.headers = merge_call_headers(headers_, request.headers);
  // An empty token adds no authorization header. Otherwise the header is set after the merge.
  if (!bearer_token_.empty()) exchange.headers.set("authorization", "Bearer " + bearer_token_);
  exchange.parse_usage = parse_openai_responses_usage;
  exchange.sniff_usage = openai_responses::sniff_responses_usage_line;
  return exchange;
}

Task<Result<ProviderResponse, ProviderError>> OpenAiResponses::complete(ProviderRequest request) const {
  using Out = Result<ProviderResponse, ProviderError>;
  // Checked before validation, so in this profile the refusal is returned even for an invalid
  // body.
  if (chatgpt_profile_)
    return ready_task(Out(unexpected(ProviderError::invalid_request(
        "ChatGPT Codex Responses is streaming-only; use the typed runtime which aggregates its stream"))));
  if (auto checked = validate_responses_body(request.body); !checked)
    return ready_task(Out(unexpected(std::move(checked).error())));
  // Any "stream" value from the caller is overwritten: the method that is called decides it.
  request.body["stream"] = false;
  JsonExchange exchange = exchange_for(request);
  return exchange_complete(client_, std::move(exchange), std::move(request));
}

Task<Result<ProviderStream, ProviderError>> OpenAiResponses::stream(ProviderRequest request) const {
  if (auto checked = validate_responses_body(request.body); !checked)
    return ready_task(Result<ProviderStream, ProviderError>(unexpected(std::move(checked).error())));
  request.body["stream"] = true;
  JsonExchange exchange = exchange_for(request);
  return exchange_stream(client_, std::move(exchange), std::move(request));
}

} // namespace korvel
