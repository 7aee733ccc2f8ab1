/*
 * A family's request body starts here: begin_request_body validates the request first and only
 * then copies the native options that native_options finds, so an invalid request builds nothing.
 */
#include "providers/decoding/request_body.h"

#include <string>

namespace korvel {

const nlohmann::json* native_options(const ChatRequestV1& request, std::string_view native_key) {
  auto native = request.extensions.find(std::string(native_key));
  if (native == request.extensions.end() || !native->second.is_object()) return nullptr;
  return &native->second;
}

Result<nlohmann::json, ProviderError> begin_request_body(const ChatRequestV1& request,
                                                         std::string_view native_key) {
  if (auto valid = request.validate(); !valid)
    return unexpected(ProviderError::invalid_request(valid.error()));
  const nlohmann::json* native = native_options(request, native_key);
  return native ? *native : nlohmann::json::object();
}

} // namespace korvel
