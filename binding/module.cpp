// Module initialisation of korvel_gateway._native: registers the docstring,
// the exception type, the functions and the classes, in that order.
#include "binding/async_bridge.h"
#include "binding/errors.h"
#include "binding/event_stream_iter.h"
#include "binding/functions.h"
#include "binding/gateway.h"
#include "binding/introspection.h"
#include "binding/logging_sink.h"
#include "binding/names.h"
#include "binding/provider_runtime.h"
#include "binding/py_class.h"
#include "binding/report.h"
#include "binding/typed_provider.h"
#include "ledger/redis_ledger.h"
#include "providers/http/http_engine.h"
#include "providers/runtime/runtime.h"

#include <Python.h>

namespace korvel::py {

namespace {

constexpr const char* kModuleDoc =
    "Korvel \xe2\x80\x94 the metering layer for AI agents (in-process Python middleware).";

// Exported functions, in registration order. The "name(args)\n--\n\n" prefix
// gives each its exact __text_signature__.
PyMethodDef kFunctions[] = {
    {"wire_contract_version", fastcall(wire_contract_version), kFast,
     "wire_contract_version()\n--\n\nThe usage-event wire-contract major version this build targets."},
    {"chat_contract_version", fastcall(chat_contract_version), kFast,
     "chat_contract_version()\n--\n\n"
     "The neutral chat-contract (ChatRequestV1/ChatStreamEventV1) major version this\n"
     "build targets. Today equal to `wire_contract_version()` (pinned by a\n"
     "korvel-core test); exported separately so a future split cannot silently\n"
     "invalidate consumer handshakes that validate the chat contract."},
    {"chat_contract_minor", fastcall(chat_contract_minor), kFast,
     "chat_contract_minor()\n--\n\n"
     "Additive growth counter within the v1 chat contract (W3c). Consumers\n"
     "feature-detect this export \xe2\x80\x94 an older binding without it reads as minor 0\n"
     "\xe2\x80\x94 and gate trust in newer additive fields on a minimum minor."},
    {"parse_usage", fastcall(parse_usage), kFast,
     "parse_usage(provider, response_json)\n--\n\n"
     "Parse a provider response body (JSON string) into the neutral token breakdown. `provider`\n"
     "selects the parser: `anthropic` \xe2\x86\x92 the Anthropic Messages shape; anything else \xe2\x86\x92 "
     "the\n"
     "OpenAI-compatible shape."},
    {"provider_spec", fastcall(provider_spec), kFast,
     "provider_spec(provider, model=None)\n--\n\n"
     "Return Korvel-owned wire facts for a known OpenAI-compatible provider."},
    {"provider_descriptor_json", fastcall(provider_descriptor_json), kFast,
     "provider_descriptor_json(provider)\n--\n\n"
     "Return the versioned typed descriptor for a known provider as JSON."},
    {"provider_models_json", fastcall(provider_models_json), kFast,
     "provider_models_json(provider)\n--\n\n"
     "Return the curated model descriptors for a known provider as a JSON list (TD-0004 catalog DATA).\n"
     "Carries facts only (id, context window, max output, capabilities); no pricing."},
    {"chat_contract_schema_json", fastcall(chat_contract_schema_json), kFast,
     "chat_contract_schema_json(name)\n--\n\n"
     "Return one checked chat-contract JSON Schema document."},
};

// Exported after the classes: additions beyond the original surface.
PyMethodDef kLaterFunctions[] = {
    {"fold_usage_jsonl", fastcall(fold_usage_jsonl), kFast,
     "fold_usage_jsonl(data, dimension, cap=None)\n--\n\n"
     "Fold usage-event JSON Lines (a sink file's contents, `str` or `bytes`) into\n"
     "`UsageAggregateV1` rows for one attribution `dimension`, with the same aggregator and\n"
     "`cap` as `Gateway.usage_snapshot_json`. Returns `(rows_json, events, malformed)`: the\n"
     "rows as a JSON array, the number of events folded, and the 1-based numbers of the\n"
     "lines that are not usage events, which are skipped. Blank lines are ignored. Raises\n"
     "`ValueError` for an unknown dimension."},
};

// Classes, in registration order; each is created once per process.
struct ClassEntry {
  const char* name;
  PyObject* (*type)();
};
constexpr ClassEntry kClasses[] = {
    {"ProviderRuntime", provider_runtime_type},
    {"TypedProvider", typed_provider_type},
    {"TypedEventStreamIter", event_stream_iter_type},
    {"Gateway", gateway_type},
};

// Shared ledgers get their bounded wait to apply queued charges, and log what
// they could not; without the GIL, which their threads may need to log.
PyObject* drain_ledgers(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS ledger::RedisLedger::drain_all();
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

// Private hooks: reachable as korvel_gateway._native.<name>, never re-exported.
PyMethodDef kPrivateFunctions[] = {
    {"_parse_headers_json", fastcall(parse_headers_json_hook), kFast,
     "_parse_headers_json(headers_json)\n--\n\nTest hook: the header map a headers_json text becomes."},
    {"_family_provider", guarded_method<family_provider_hook>(), kFast,
     "_family_provider(family, provider, base_url, api_key, timeout_secs=None, "
     "stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None)\n--\n\nTest hook: a TypedProvider of any family from its raw "
     "configuration."},
    {"_drain_ledgers", drain_ledgers, METH_NOARGS,
     "_drain_ledgers()\n--\n\nApply every shared ledger's queued charges within its close timeout, and log "
     "what could not be."},
    {"_diagnostic", fastcall(diagnostic_hook), kFast,
     "_diagnostic(level, target, message)\n--\n\nTest hook: one diagnostic reported through the engine's "
     "facade."},
};

PyObject* at_exit(PyObject*, PyObject*) {
  // While logging still works: a gateway kept in a global may never be
  // destroyed.
  drain_ledgers(nullptr, nullptr);
  // Threads of ours must not call into Python once finalisation starts.
  mark_python_finalizing();
  uninstall_logging_sink();
  // A runtime thread may be waiting for the GIL to complete a future; let it
  // have it while the workers are stopped and joined.
  // The engine goes first: its thread may still hold executors of the
  // runtime, which must not outlive the runtime's context.
  Py_BEGIN_ALLOW_THREADS shutdown_http_engine();
  shutdown_runtime();
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef kAtExit = {"_at_exit", at_exit, METH_NOARGS, nullptr};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "korvel_gateway._native",
                       nullptr,
                       -1,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

// Functions report the package, not this private module, as their home.
bool add_functions(PyObject* module, PyMethodDef* defs, std::size_t n, PyObject* home) {
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* fn = PyCFunction_NewEx(&defs[i], nullptr, home);
    if (!fn) return false;
    int rc = PyModule_AddObjectRef(module, defs[i].ml_name, fn);
    Py_DECREF(fn);
    if (rc < 0) return false;
  }
  return true;
}

bool add_classes(PyObject* module) {
  for (const ClassEntry& c : kClasses) {
    PyObject* type = c.type(); // borrowed
    if (!type || PyModule_AddObjectRef(module, c.name, type) < 0) return false;
  }
  return true;
}

bool register_at_exit(PyObject* home) {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return false;
  PyObject* hook = PyCFunction_NewEx(&kAtExit, nullptr, home);
  PyObject* r = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(r);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return r != nullptr;
}

PyObject* init() {
  if (!names()) return nullptr;
  PyObject* module = PyModule_Create(&kModule);
  if (!module) return nullptr;
  PyObject* home = PyUnicode_FromString("korvel_gateway");
  bool ok = home && PyModule_AddStringConstant(module, "__doc__", kModuleDoc) == 0;
  if (ok) {
    PyObject* exc = provider_error_type();
    ok = exc && PyModule_AddObjectRef(module, "KorvelProviderError", exc) == 0;
  }
  ok = ok && add_functions(module, kFunctions, std::size(kFunctions), home) && add_classes(module) &&
       add_functions(module, kLaterFunctions, std::size(kLaterFunctions), home) &&
       add_functions(module, kPrivateFunctions, std::size(kPrivateFunctions), home) && register_at_exit(home);
  Py_XDECREF(home);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  install_logging_sink();
  return module;
}

} // namespace

} // namespace korvel::py

PyMODINIT_FUNC PyInit__native(void) { return korvel::py::init(); }
