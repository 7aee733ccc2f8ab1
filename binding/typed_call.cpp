/*
 * Reads a typed call's inputs on the calling thread and renders provider errors for Python.
 * read_typed_call reads the headers first, then, when a dict is allowed, dumps it to JSON text; it
 * parses that text as a ChatRequestV1 and validates it. Every failure leaves a Python exception
 * set and yields nullopt.
 */
#include "binding/typed_call.h"

#include "binding/errors.h"
#include "binding/headers.h"
#include "binding/json_values.h"
#include "binding/ref.h"
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "providers/errors/typed_error.h"

namespace korvel::py {

std::optional<TypedCall> read_typed_call(PyObject* request_json, ArgName request_arg, PyObject* wire_headers,
                                         ArgName headers_arg_name, bool allow_dict) {
  TypedCall call;
  if (!headers_arg(wire_headers, headers_arg_name, call.wire_headers)) return std::nullopt;
  // Owns the JSON text dumped from a dict; it must stay alive while `text`, taken from it below,
  // is parsed.
  Ref dumped;
  if (allow_dict && request_json && PyDict_Check(request_json)) {
    dumped = Ref::steal(json_text_of(request_json));
    if (!dumped) {
      // Not JSON-serialisable: the caller's dict is at fault.
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        return std::nullopt;
      PyErr_Clear();
      raise(ErrorKind::value, std::string(request_arg.name) + " is a dict that is not JSON-serialisable");
      return std::nullopt;
    }
    request_json = dumped.get();
  } else if (allow_dict && request_json && !PyUnicode_Check(request_json)) {
    wrong_type(request_json, request_arg, "dict or str");
    return std::nullopt;
  }
  std::string_view text;
  if (!to_str(request_json, request_arg, text)) return std::nullopt;
  auto request = parse_chat_request(text);
  if (!request) {
    raise(ErrorKind::value, "invalid ChatRequestV1 JSON: " + request.error());
    return std::nullopt;
  }
  // Parsing checks the JSON shape; validate() then checks the request's own rules, and the two
  // failures carry different message prefixes.
  if (auto valid = request->validate(); !valid) {
    raise(ErrorKind::value, "invalid ChatRequestV1: " + valid.error());
    return std::nullopt;
  }
  call.request = std::move(*request);
  return call;
}

std::string provider_error_text(const ProviderError& error, const std::string& name) {
  return to_json_text(as_typed(error, name));
}

} // namespace korvel::py
