/*
 * Sends one provider family's requests over HTTP by combining the family description with a
 * handle's settings. The constructors normalise those settings once: transport-owned header names
 * are dropped, and the family's request-id header fills a gap. complete and stream share the same
 * path. They run the family's send check, apply the stream switch to the JSON body, and let
 * exchange_for assemble the URL, headers and credential. The result then goes to exchange_complete
 * or exchange_stream with the client. Headers are layered as base, then call, then session, then
 * family extras, with the credential set last.
 */
#include "providers/family/family_transport.h"

#include "core/chat/validate.h"
#include "core/utf8_text.h"
#include "providers/family/json_exchange.h"
#include "providers/runtime/ready_task.h"
#include "providers/transport/transport_headers.h"

namespace korvel {

namespace {

// Turns a borrowed view into an owned string; absent stays absent.
std::optional<std::string> copy(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// A non-object body is left untouched. body_flag writes "stream" both ways. body_with_usage
// changes the body only when streaming. The url rule leaves the body alone, because exchange_for
// passes the stream flag to family_.url instead.
void switch_stream(StreamSwitch rule, nlohmann::json& body, bool stream) {
  if (!body.is_object()) return;
  switch (rule) {
  case StreamSwitch::body_flag:
    body["stream"] = stream;
    break;
  case StreamSwitch::body_with_usage:
    if (!stream) break;
    body["stream"] = true;
    {
      // operator[] creates a null member when missing; a non-object value is replaced, while an
      // existing object keeps its other keys.
      nlohmann::json& options = body["stream_options"];
      if (!options.is_object()) options = nlohmann::json::object();
      options["include_usage"] = true;
    }
    break;
  case StreamSwitch::url:
    break;
  }
}

} // namespace

// Handle-supplied headers are stripped here, so transport-owned names never come from settings.
FamilyTransport::FamilyTransport(const Family& family, TransportSettings settings)
    : family_(family), settings_(std::move(settings)) {
  settings_.headers = strip_transport_owned(std::move(settings_.headers));
  if (!settings_.request_id_header) settings_.request_id_header = copy(family_.request_id_header);
}

namespace {

// Only provider, base URL and key are set; bearer, profile and header names keep their defaults.
TransportSettings settings_for(std::string provider, std::string base_url,
                               std::optional<std::string> api_key) {
  TransportSettings settings;
  settings.provider = std::move(provider);
  settings.base_url = std::move(base_url);
  settings.api_key = std::move(api_key);
  return settings;
}

} // namespace

// The family's slug doubles as the provider name.
FamilyTransport::FamilyTransport(const Family& family, std::string base_url,
                                 std::optional<std::string> api_key)
    : FamilyTransport(family,
                      settings_for(std::string(family.slug), std::move(base_url), std::move(api_key))) {}

FamilyTransport::FamilyTransport(const Family& family, std::string provider, std::string base_url,
                                 std::string api_key)
    : FamilyTransport(family, settings_for(std::move(provider), std::move(base_url), std::move(api_key))) {}

// Stripped as in the constructor, so set_headers cannot reintroduce transport-owned names.
void FamilyTransport::set_headers(HeaderMap headers) {
  settings_.headers = strip_transport_owned(std::move(headers));
}

std::string FamilyTransport::slug() const {
  return family_.named_by_handle ? settings_.provider : std::string(family_.slug);
}

HeaderMap FamilyTransport::request_headers(const ProviderRequest& request) const {
  HeaderMap out = merge_call_headers(settings_.headers, request.headers);
  const std::optional<std::string>& session = settings_.session_header;
  // Without a configured session name, an affinity key, or a valid header name, the merged headers
  // are returned unchanged.
  if (!session || !request.affinity_key || !is_header_name(*session)) return out;
  std::string_view key = utf8::trim(*request.affinity_key);
  // A key of "  abc " is sent as "abc"; one that trims to nothing adds no header.
  if (!key.empty()) out.set(*session, sanitize_affinity_value(key));
  return out;
}

// bearer always sends a token, "Bearer " with nothing after it when there is no key.
// bearer_unless_empty skips an absent or empty key. none sends a bearer only when a key exists,
// even an empty one.
void FamilyTransport::set_credential(HeaderMap& headers) const {
  const std::optional<std::string>& key = settings_.api_key;
  switch (family_.credential) {
  case CredentialRule::bearer:
    headers.set("authorization", "Bearer " + key.value_or(std::string()));
    break;
  case CredentialRule::bearer_unless_empty:
    if (key && !key->empty()) headers.set("authorization", "Bearer " + *key);
    break;
  case CredentialRule::key_header:
    // Sent even when empty: the provider, not this transport, judges the key.
    if (settings_.bearer)
      headers.set("authorization", "Bearer " + key.value_or(std::string()));
    else
      headers.set(family_.key_header, key.value_or(std::string()));
    break;
  case CredentialRule::none:
    if (key) headers.set("authorization", "Bearer " + *key);
    break;
  }
}

JsonExchange FamilyTransport::exchange_for(const ProviderRequest& request, bool stream) const {
  JsonExchange exchange;
  exchange.provider = slug();
  // Families without a url function get base_url with trailing slashes removed plus the family's
  // path.
  exchange.url = family_.url ? family_.url(settings_.base_url, request.model, stream)
                             : endpoint_url(settings_.base_url, family_.path);
  exchange.headers = request_headers(request);
  // Family extra headers are applied after base and call headers, and the credential after all of
  // them.
  for (const NamedText& header : family_.extra_headers)
    exchange.headers.set(header.name, std::string(header.value));
  set_credential(exchange.headers);
  exchange.request_id_header = settings_.request_id_header;
  exchange.parse_usage = family_.parse_usage;
  exchange.sniff_usage = family_.sniff_usage;
  return exchange;
}

Task<Result<ProviderResponse, ProviderError>> FamilyTransport::complete(ProviderRequest request) const {
  // A failed send check returns an already-finished task, so nothing is sent and no attempt is
  // begun.
  if (family_.check_send)
    if (auto checked = family_.check_send(request, false, settings_.chatgpt_profile); !checked)
      return ready_task(Result<ProviderResponse, ProviderError>(unexpected(std::move(checked).error())));
  // The switch runs after the check, so check_send sees the body as encoded.
  switch_stream(family_.stream_switch, request.body, false);
  JsonExchange exchange = exchange_for(request, false);
  return exchange_complete(client_, std::move(exchange), std::move(request));
}

Task<Result<ProviderStream, ProviderError>> FamilyTransport::stream(ProviderRequest request) const {
  if (family_.check_send)
    if (auto checked = family_.check_send(request, true, settings_.chatgpt_profile); !checked)
      return ready_task(Result<ProviderStream, ProviderError>(unexpected(std::move(checked).error())));
  switch_stream(family_.stream_switch, request.body, true);
  JsonExchange exchange = exchange_for(request, true);
  return exchange_stream(client_, std::move(exchange), std::move(request));
}

} // namespace korvel
