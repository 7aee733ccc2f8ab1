#include "binding/provider_runtime.h"

#include <exception>
#include <new>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/headers.h"
#include "binding/typed_provider.h"
#include "providers/provider_runtime.h"

namespace korvel::py {

namespace {

// The three resilience settings every factory method takes, in the order
// they follow the method's own arguments.
bool resilience_args(const PyObject* const* bound, const char* function, const char* const* names,
                     ResilienceOptions& out) {
  return to_opt_f64(const_cast<PyObject*>(bound[0]), {function, names[0]}, out.timeout_secs) &&
         to_opt_f64(const_cast<PyObject*>(bound[1]), {function, names[1]}, out.stream_idle_timeout_secs) &&
         to_opt_u32(const_cast<PyObject*>(bound[2]), {function, names[2]}, out.max_retries);
}

PyObject* openai_compat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<7> p{"openai_compat",
                           {"provider", "base_url", "api_key", "timeout_secs", "stream_idle_timeout_secs",
                            "max_retries", "headers_json"},
                           3};
  Bound<7> a;
  std::string_view provider, base_url, api_key;
  ResilienceOptions options;
  HeaderMap headers;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider) ||
      !to_str(a[1], arg(p, 1), base_url) || !to_str(a[2], arg(p, 2), api_key) ||
      !resilience_args(&a[3], p.function, &p.names[3], options) || !headers_arg(a[6], arg(p, 6), headers))
    return nullptr;
  ProviderHandle handle = ProviderRuntime::openai_compat(std::string(provider), std::string(base_url),
                                                         std::string(api_key), std::move(headers), options);
  return new_typed_provider(std::move(handle), std::string(provider));
}

template <PyObject* (*Method)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return Method(self, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise(ErrorKind::runtime, e.what());
  }
}

PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":ProviderRuntime", const_cast<char**>(kwlist)))
    return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

void runtime_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

#define KORVEL_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded<fn>))
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"openai_compat", KORVEL_METHOD(openai_compat), kFast,
     "openai_compat($self, provider, base_url, api_key, timeout_secs=None, stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("ProviderRuntime()\n--\n\n"
                                  "Persistent typed provider factory. Provider handles it creates keep their HTTP "
                                  "connection pool and resilience state (retries, circuit breaker) across calls.")},
    {Py_tp_new, reinterpret_cast<void*>(runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"korvel_gateway.ProviderRuntime", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* provider_runtime_type() {
  // Process-wide and never freed, like every class of the module.
  static PyObject* type = nullptr;
  if (type) return type;
  PyObject* made = PyType_FromSpec(&kSpec);
  if (type) Py_XDECREF(made);
  else type = made;
  return type;
}

}  // namespace korvel::py
