#include "binding/typed_provider.h"

#include "binding/args.h"
#include "binding/async_bridge.h"
#include "binding/errors.h"
#include "binding/event_stream_iter.h"
#include "binding/logging_sink.h"
#include "binding/py_class.h"
#include "binding/typed_call.h"
#include "binding/values.h"
#include "core/chat/writer.h"
#include "providers/runtime/runtime.h"
#include "providers/typed/call_meter.h"

#include <exception>
#include <new>

namespace korvel::py {

namespace {

struct State {
  ProviderHandle handle;
  std::string name;
  std::optional<MeterTarget> meter; // set on a metered handle
};

struct TypedProviderObject {
  PyObject ob_base;
  State* state;
};

State& state_of(PyObject* self) { return *reinterpret_cast<TypedProviderObject*>(self)->state; }

// The handle travels in the frame, so the adapter and its pool outlive the call.
Task<Result<ChatResponseV1, ProviderError>> complete_call(ProviderHandle handle, ChatRequestV1 request,
                                                          HeaderMap headers) {
  co_return co_await handle.complete_with(std::move(request), std::move(headers));
}

// Starts one complete call and returns its future; the answer reaches
// Python as JSON text or as a dict.
PyObject* start_complete(PyObject* self, TypedCall call, Shape shape) {
  std::shared_ptr<Completion> completion = Completion::create(shape);
  if (!completion) return nullptr;
  // Taken now: a fast failure may complete the call before start() returns.
  Ref future = Ref::steal(completion->future());
  const State& st = state_of(self);
  // A metered call records its event before its future resolves, so the
  // sink line is written by the time the host sees the result.
  std::optional<CallMeter> meter;
  if (st.meter) meter.emplace(call.request);
  auto record = [target = st.meter](const CallUsage& usage) {
    if (!target) return;
    // The engine's reports reach Python after its locks are released:
    // delivering one takes the GIL.
    DeferLogging defer;
    target->record(usage);
  };
  auto done = [completion, name = st.name, meter = std::move(meter), record](
                  std::exception_ptr failed, std::optional<Result<ChatResponseV1, ProviderError>> result) {
    if (failed || !result) {
      // Cancelled: by Python (the future is already done and this is a no-op)
      // or by the runtime stopping at interpreter exit.
      if (meter) record(meter->cancelled());
      completion->complete(unexpected(Error{ErrorKind::runtime, "provider call cancelled"}));
    } else if (*result) {
      if (meter) record(meter->completed(result->value()));
      completion->complete(to_json_text(result->value()));
    } else {
      if (meter) record(meter->failed(result->error()));
      completion->complete(
          unexpected(Error{ErrorKind::provider, provider_error_text(result->error(), name)}));
    }
  };
  CallCancel cancel =
      start(complete_call(st.handle, std::move(call.request), std::move(call.wire_headers)), std::move(done));
  completion->on_cancel([cancel] { cancel.cancel(); });
  return future.release();
}

PyObject* start_stream(PyObject* self, TypedCall call, Shape shape) {
  const State& st = state_of(self);
  return start_event_stream(st.handle, std::move(call), st.name, st.meter, shape);
}

// The call of a (request, wire_headers_json) method. The JSON forms take the
// request as text; the Python-shaped ones (Shape::json) take a dict too.
std::optional<TypedCall> bound_call(const Params<2>& p, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames, Shape shape) {
  Bound<2> a;
  if (!bind(p, args, nargs, kwnames, a)) return std::nullopt;
  return read_typed_call(a[0], arg(p, 0), a[1], arg(p, 1), shape == Shape::json);
}

PyObject* complete_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"complete_json", {"request_json", "wire_headers_json"}, 1};
  auto call = bound_call(p, args, nargs, kwnames, Shape::text);
  return call ? start_complete(self, std::move(*call), Shape::text) : nullptr;
}

PyObject* complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"complete", {"request", "wire_headers_json"}, 1};
  auto call = bound_call(p, args, nargs, kwnames, Shape::json);
  return call ? start_complete(self, std::move(*call), Shape::json) : nullptr;
}

PyObject* stream_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"stream_json", {"request_json", "wire_headers_json"}, 1};
  auto call = bound_call(p, args, nargs, kwnames, Shape::text);
  return call ? start_stream(self, std::move(*call), Shape::text) : nullptr;
}

PyObject* stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"stream", {"request", "wire_headers_json"}, 1};
  auto call = bound_call(p, args, nargs, kwnames, Shape::json);
  return call ? start_stream(self, std::move(*call), Shape::json) : nullptr;
}

PyObject* metered(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<4> p{"metered", {"gateway", "virtual_key", "session_id", "route"}, 2};
  Bound<4> a;
  std::string_view virtual_key;
  std::optional<std::string_view> session_id, route;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[1], arg(p, 1), virtual_key) ||
      !to_opt_str(a[2], arg(p, 2), session_id) || !to_opt_str(a[3], arg(p, 3), route))
    return nullptr;
  const State& st = state_of(self);
  std::optional<MeterTarget> target = meter_target(a[0], virtual_key, st.name, session_id, route);
  if (!target) return nullptr;
  return new_typed_provider(st.handle, st.name, std::move(target));
}

PyObject* get_provider(PyObject* self, void*) { return new_str(state_of(self).name); }

PyObject* get_virtual_key(PyObject* self, void*) {
  const State& st = state_of(self);
  return st.meter ? new_str(st.meter->virtual_key) : new_none();
}

void typed_provider_dealloc(PyObject* self) {
  State* st = std::exchange(reinterpret_cast<TypedProviderObject*>(self)->state, nullptr);
  // The state holds no Python object. A metered handle may hold the last
  // reference to its gateway's state, whose shared ledger joins a worker
  // that may be waiting for the GIL: let go of it without the GIL.
  Py_BEGIN_ALLOW_THREADS delete st;
  Py_END_ALLOW_THREADS free_instance(self);
}

PyMethodDef kMethods[] = {
    {"complete_json", guarded_method<complete_json>(), kFast,
     "complete_json($self, request_json, wire_headers_json=None)\n--\n\n"
     "`wire_headers_json` (optional, TD-0022 D1): per-call wire headers \xe2\x80\x94 a string map sent\n"
     "with THIS call only, for gateway-path metadata that changes per turn (e.g.\n"
     "`x-korvel-step-id`). Transport-owned names (Authorization, Host, Content-Type,\n"
     "Accept-Encoding, and the family credential headers x-api-key, x-goog-api-key,\n"
     "anthropic-version) are stripped server-side and can never override the credential."},
    {"stream_json", guarded_method<stream_json>(), kFast,
     "stream_json($self, request_json, wire_headers_json=None)\n--\n\n"
     "`wire_headers_json` (optional, TD-0022 D1): per-call wire headers, as `complete_json`."},
    {"complete", guarded_method<complete>(), kFast,
     "complete($self, request, wire_headers_json=None)\n--\n\n"
     "Await one response: `request` is a ChatRequestV1 as a dict or JSON text; the result is the\n"
     "ChatResponseV1 as a dict. Failures raise `KorvelProviderError`."},
    {"stream", guarded_method<stream>(), kFast,
     "stream($self, request, wire_headers_json=None)\n--\n\n"
     "Stream one response: an async iterator of ChatStreamEventV1 dicts. `request` as for\n"
     "`complete`. A failure midway raises `KorvelProviderError` from the iterator."},
    {"metered", guarded_method<metered>(), kFast,
     "metered($self, gateway, virtual_key, session_id=None, route=None)\n--\n\n"
     "A handle sharing this one's connections and breaker whose every call meters itself into\n"
     "`gateway` under `virtual_key` when it ends \u2014 completed, failed or cancelled, streams\n"
     "included \u2014 with its attempts, outcome and latencies; the sink line is written before the\n"
     "call's result reaches you. Raises `KeyError` for an unknown virtual key."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"provider", get_provider, nullptr, "The provider name errors of this handle report.", nullptr},
    {"virtual_key", get_virtual_key, nullptr,
     "The virtual key a metered handle meters under; None otherwise.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "A persistent provider handle accepting and returning Korvel chat-contract v1 JSON documents.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(typed_provider_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {"korvel_gateway.TypedProvider", sizeof(TypedProviderObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

} // namespace

PyObject* typed_provider_type() {
  static PyObject* type = nullptr;
  return class_once(type, kSpec);
}

PyObject* new_typed_provider(ProviderHandle handle, std::string name, std::optional<MeterTarget> meter) {
  PyObject* type = typed_provider_type();
  if (!type) return nullptr;
  Ref self = Ref::steal(alloc_instance(type));
  if (!self) return nullptr;
  try {
    reinterpret_cast<TypedProviderObject*>(self.get())->state =
        new State{std::move(handle), std::move(name), std::move(meter)};
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return self.release();
}

} // namespace korvel::py
