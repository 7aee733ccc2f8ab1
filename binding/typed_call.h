// typed_call: what complete_json and stream_json share — reading the
// request and call headers on the calling thread, and turning a provider
// error into the text Python sees.
#pragma once

#include "binding/args.h"
#include "core/chat/request.h"
#include "providers/errors/provider_error.h"
#include "providers/http/header_map.h"

#include <Python.h>
#include <optional>
#include <string>

namespace korvel::py {

struct TypedCall {
  ChatRequestV1 request;
  HeaderMap wire_headers;
};

// Steps done before anything is started: the call headers, the request
// document and its validation. The request is JSON text, or also a dict
// with `allow_dict`. On failure sets ValueError (or TypeError for an
// argument of the wrong type) and returns nullopt.
std::optional<TypedCall> read_typed_call(PyObject* request_json, ArgName request_arg, PyObject* wire_headers,
                                         ArgName headers_arg_name, bool allow_dict = false);

// The ProviderErrorV1 JSON text of `error` for the provider `name`.
std::string provider_error_text(const ProviderError& error, const std::string& name);

} // namespace korvel::py
