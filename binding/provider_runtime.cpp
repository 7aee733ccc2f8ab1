/*
 * Defines the ProviderRuntime class and a test hook that turn Python arguments into provider
 * handles. Each factory binds its FASTCALL arguments, converts and checks them in order, and hands
 * owned copies to the core's ProviderRuntime or to its planning and building functions. It then
 * wraps the resulting handle with new_typed_provider. Instances carry no state of their own, and
 * provider_runtime_type makes the class object once per process.
 */
#include "binding/provider_runtime.h"

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/headers.h"
#include "binding/py_class.h"
#include "binding/typed_provider.h"
#include "providers/families/registry.h"
#include "providers/handles/provider_runtime.h"
#include "providers/handles/provider_selection.h"

#include <exception>
#include <new>

namespace korvel::py {

namespace {

// A credential goes out in a header line, and a base URL to libcurl as a C
// string: a line break in the one would add headers of the caller's making,
// a NUL in the other would cut the URL short. Neither is echoed back.
bool credential_arg(PyObject* o, ArgName a, std::string_view& out) {
  if (!to_str(o, a, out)) return false;
  if (is_header_value(out)) return true;
  PyErr_Format(PyExc_ValueError, "%s() argument '%s' must not contain control characters", a.function,
               a.name);
  return false;
}

bool url_text(std::string_view url, ArgName a) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) {
      PyErr_Format(PyExc_ValueError, "%s() argument '%s' must not contain control characters", a.function,
                   a.name);
      return false;
    }
  return true;
}

bool url_arg(PyObject* o, ArgName a, std::string_view& out) { return to_str(o, a, out) && url_text(out, a); }

bool opt_url_arg(PyObject* o, ArgName a, std::optional<std::string_view>& out) {
  // An absent base URL stays empty and skips the check.
  return to_opt_str(o, a, out) && (!out || url_text(*out, a));
}

// The three resilience settings every factory method takes, in the order
// they follow the method's own arguments.
bool resilience_args(const PyObject* const* bound, const char* function, const char* const* names,
                     ResilienceOptions& out) {
  // `bound` and `names` point at the first of three consecutive slots: openai_compat passes index
  // 3, so indices 3 to 5 are read, and headers_json at 6 is left to the caller. The const_cast
  // only matches the converters' parameter type.
  return to_opt_f64(const_cast<PyObject*>(bound[0]), {function, names[0]}, out.timeout_secs) &&
         to_opt_f64(const_cast<PyObject*>(bound[1]), {function, names[1]}, out.stream_idle_timeout_secs) &&
         to_opt_u32(const_cast<PyObject*>(bound[2]), {function, names[2]}, out.max_retries);
}

PyObject* openai_compat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Seven parameters, the first three required, as the docstring signature shows; the table is
  // static, so it is built once.
  static const Params<7> p{"openai_compat",
                           {"provider", "base_url", "api_key", "timeout_secs", "stream_idle_timeout_secs",
                            "max_retries", "headers_json"},
                           3};
  Bound<7> a;
  std::string_view provider, base_url, api_key;
  ResilienceOptions options;
  HeaderMap headers;
  // The chain stops at the first failing step with that step's exception set, so argument errors
  // surface in parameter order.
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider) ||
      !url_arg(a[1], arg(p, 1), base_url) || !credential_arg(a[2], arg(p, 2), api_key) ||
      !resilience_args(&a[3], p.function, &p.names[3], options) || !headers_arg(a[6], arg(p, 6), headers))
    return nullptr;
  // The core receives owned std::string copies, so the handle does not depend on the argument
  // objects after the call.
  ProviderHandle handle = ProviderRuntime::openai_compat(std::string(provider), std::string(base_url),
                                                         std::string(api_key), std::move(headers), options);
  return new_typed_provider(std::move(handle), std::string(provider));
}

// Same flow as openai_compat, with the credential named bearer_token.
PyObject* openai_responses(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<7> p{"openai_responses",
                           {"provider", "base_url", "bearer_token", "timeout_secs",
                            "stream_idle_timeout_secs", "max_retries", "headers_json"},
                           3};
  Bound<7> a;
  std::string_view provider, base_url, bearer_token;
  ResilienceOptions options;
  HeaderMap headers;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider) ||
      !url_arg(a[1], arg(p, 1), base_url) || !credential_arg(a[2], arg(p, 2), bearer_token) ||
      !resilience_args(&a[3], p.function, &p.names[3], options) || !headers_arg(a[6], arg(p, 6), headers))
    return nullptr;
  ProviderHandle handle = ProviderRuntime::openai_responses(
      std::string(provider), std::string(base_url), std::string(bearer_token), std::move(headers), options);
  return new_typed_provider(std::move(handle), std::string(provider));
}

// Unlike the other factories, base_url, auth_scheme and protocol may be None, and plan_provider
// settles the choice before anything is built.
PyObject* provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<10> p{"provider",
                            {"provider", "model", "api_key", "base_url", "timeout_secs",
                             "stream_idle_timeout_secs", "max_retries", "headers_json", "auth_scheme",
                             "protocol"},
                            3};
  Bound<10> a;
  std::string_view provider, model, api_key;
  std::optional<std::string_view> base_url, auth_scheme, protocol;
  ResilienceOptions options;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider) ||
      !to_str(a[1], arg(p, 1), model) || !credential_arg(a[2], arg(p, 2), api_key) ||
      !opt_url_arg(a[3], arg(p, 3), base_url) || !resilience_args(&a[4], p.function, &p.names[4], options) ||
      !to_opt_str(a[8], arg(p, 8), auth_scheme) || !to_opt_str(a[9], arg(p, 9), protocol))
    return nullptr;
  // Turns an optional view into an optional owned string, keeping None as nullopt.
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  auto plan = plan_provider(ProviderSelection{std::string(provider), std::string(model), std::string(api_key),
                                              text(base_url), text(auth_scheme), text(protocol)});
  // A failed plan raises ValueError with its message. headers_json is parsed only after planning
  // succeeds, so a bad provider choice is reported before a bad header text.
  if (!plan) return raise(ErrorKind::value, std::move(plan).error());
  HeaderMap headers;
  if (!headers_arg(a[7], arg(p, 7), headers)) return nullptr;
  auto handle = build_provider(std::move(*plan), std::move(headers), options);
  // A build failure likewise raises ValueError, with the error's text.
  if (!handle) return raise(ErrorKind::value, handle.error().to_string());
  // The slug is read before the handle is moved into the new object, and it comes from the built
  // handle rather than from the provider argument.
  std::string slug = handle->slug();
  return new_typed_provider(std::move(*handle), std::move(slug));
}

// The configuration of a family word of the test hook; nothing for others.
std::optional<ProviderTransportConfig> hook_config(std::string_view word) {
  // An unknown word leaves family null. The returned config carries only the family kind and the
  // word's bearer and chatgpt_profile settings; the caller fills in the rest.
  FamilyWord found = family_for_word(word);
  if (!found.family) return std::nullopt;
  ProviderTransportConfig config;
  config.family = found.family->kind;
  config.bearer = found.word.bearer;
  config.chatgpt_profile = found.word.chatgpt_profile;
  return config;
}

// The empty keyword list with the format ":ProviderRuntime" makes any positional or keyword
// argument a TypeError that names the class.
PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":ProviderRuntime", const_cast<char**>(kwlist)))
    return nullptr;
  return alloc_instance(type);
}

// Instances hold nothing, so deallocation only frees the memory and drops the type reference.
void runtime_dealloc(PyObject* self) { free_instance(self); }

// Every method goes through guarded_method, so a C++ exception becomes a Python error; each
// docstring holds just the text signature.
PyMethodDef kMethods[] = {
    {"openai_compat", guarded_method<openai_compat>(), kFast,
     "openai_compat($self, provider, base_url, api_key, timeout_secs=None, stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None)\n--\n\n"},
    {"openai_responses", guarded_method<openai_responses>(), kFast,
     "openai_responses($self, provider, base_url, bearer_token, timeout_secs=None, "
     "stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None)\n--\n\n"},
    {"provider", guarded_method<provider>(), kFast,
     "provider($self, provider, model, api_key, base_url=None, timeout_secs=None, "
     "stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None, auth_scheme=None, protocol=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("ProviderRuntime()\n--\n\n"
                       "Persistent typed provider factory. Provider handles it creates keep their HTTP "
                       "connection pool and resilience state (retries, circuit breaker) across calls.")},
    {Py_tp_new, reinterpret_cast<void*>(runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The instance size is the bare object header, and without Py_TPFLAGS_BASETYPE the class cannot be
// subclassed from Python.
PyType_Spec kSpec = {"korvel_gateway.ProviderRuntime", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

} // namespace

// Four required parameters and no planning step: the family word fixes the transport, and the raw
// arguments are copied into its config for ProviderRuntime::handle.
PyObject* family_provider_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<8> p{"_family_provider",
                           {"family", "provider", "base_url", "api_key", "timeout_secs",
                            "stream_idle_timeout_secs", "max_retries", "headers_json"},
                           4};
  Bound<8> a;
  std::string_view family, provider, base_url, api_key;
  ResilienceOptions options;
  HeaderMap headers;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), family) ||
      !to_str(a[1], arg(p, 1), provider) || !url_arg(a[2], arg(p, 2), base_url) ||
      !credential_arg(a[3], arg(p, 3), api_key) ||
      !resilience_args(&a[4], p.function, &p.names[4], options) || !headers_arg(a[7], arg(p, 7), headers))
    return nullptr;
  std::optional<ProviderTransportConfig> config = hook_config(family);
  // Reached only after every argument has converted, so type errors come first; the message echoes
  // the family word but no credential.
  if (!config) return raise(ErrorKind::value, "unknown family: " + std::string(family));
  config->provider = std::string(provider);
  config->base_url = std::string(base_url);
  config->api_key = std::string(api_key);
  config->headers = std::move(headers);
  config->timeout_secs = options.timeout_secs;
  config->stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  config->max_retries = options.max_retries;
  ProviderHandle handle = ProviderRuntime::handle(*config);
  // Read before the move, as in provider().
  std::string slug = handle.slug();
  return new_typed_provider(std::move(handle), std::move(slug));
}

// Returns a borrowed pointer to the class, or null with an exception set; after a failure,
// class_once tries again on the next call.
PyObject* provider_runtime_type() {
  static PyObject* type = nullptr;
  return class_once(type, kSpec);
}

} // namespace korvel::py
