// json_exchange: the one POST flow the family transports share. A JSON body
// goes out; back comes either the parsed answer with its usage, or the
// answer's byte stream passed through with its usage sniffed on the way.
// Each family fills in only what differs (URL, headers, the extra request-id
// header, its usage parser and sniffer). When the request carries an attempt
// context, the exchange is observed as one physical attempt.
//
// The tasks own everything they use (the client shares its pool), so the
// transport that built them may go away before they are awaited.
#pragma once

#include "core/metering/usage.h"
#include "providers/http/http_client.h"
#include "providers/stream/usage_sniffer.h"
#include "providers/transport/provider.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// What one family's call sends and how its answer is read.
struct JsonExchange {
  std::string provider; // the slug, for attempt labels
  std::string url;
  HeaderMap headers; // the final headers, credential included
  // Looked up after "x-request-id" and "request-id".
  std::optional<std::string> request_id_header;
  UsageParser parse_usage = nullptr;
  UsageSniffer sniff_usage = nullptr;
};

// `base_url` with every trailing "/" removed, then `path`.
std::string endpoint_url(std::string_view base_url, std::string_view path);

// POSTs the request's body and reads the whole answer. A failure to send is
// Transport; a non-2xx answer is error_for_response's error; a 2xx body that
// cannot be read or parsed is Transport. Usage is all zero when the parser
// finds none.
Task<Result<ProviderResponse, ProviderError>> exchange_complete(HttpClient client, JsonExchange exchange,
                                                                ProviderRequest request);

// POSTs the request's body and, on a 2xx head, returns the body's stream
// through metered_passthrough (and the attempt's ObservedStream when
// observed). Errors as for exchange_complete.
Task<Result<ProviderStream, ProviderError>> exchange_stream(HttpClient client, JsonExchange exchange,
                                                            ProviderRequest request);

} // namespace korvel
