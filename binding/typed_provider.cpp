#include "binding/typed_provider.h"

#include <exception>
#include <new>

#include "binding/args.h"
#include "binding/async_bridge.h"
#include "binding/errors.h"
#include "binding/py_class.h"
#include "binding/event_stream_iter.h"
#include "binding/typed_call.h"
#include "binding/values.h"
#include "core/chat/writer.h"
#include "providers/runtime/runtime.h"

namespace korvel::py {

namespace {

struct State {
  ProviderHandle handle;
  std::string name;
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

PyObject* complete_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"complete_json", {"request_json", "wire_headers_json"}, 1};
  Bound<2> a;
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  auto call = read_typed_call(a[0], arg(p, 0), a[1], arg(p, 1));
  if (!call) return nullptr;
  std::shared_ptr<Completion> completion = Completion::create();
  if (!completion) return nullptr;
  // Taken now: a fast failure may complete the call before start() returns.
  Ref future = Ref::steal(completion->future());
  const State& st = state_of(self);
  auto done = [completion, name = st.name](std::exception_ptr failed,
                                           std::optional<Result<ChatResponseV1, ProviderError>> result) {
    if (failed || !result) {
      // Cancelled: by Python (the future is already done and this is a no-op)
      // or by the runtime stopping at interpreter exit.
      completion->complete(unexpected(Error{ErrorKind::runtime, "provider call cancelled"}));
    } else if (*result) {
      completion->complete(to_json_text(result->value()));
    } else {
      completion->complete(unexpected(Error{ErrorKind::provider, provider_error_text(result->error(), name)}));
    }
  };
  CallCancel cancel = start(complete_call(st.handle, std::move(call->request), std::move(call->wire_headers)),
                            std::move(done));
  completion->on_cancel([cancel] { cancel.cancel(); });
  return future.release();
}

PyObject* stream_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"stream_json", {"request_json", "wire_headers_json"}, 1};
  Bound<2> a;
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  auto call = read_typed_call(a[0], arg(p, 0), a[1], arg(p, 1));
  if (!call) return nullptr;
  const State& st = state_of(self);
  return start_event_stream(st.handle, std::move(*call), st.name);
}

PyObject* get_provider(PyObject* self, void*) { return new_str(state_of(self).name); }

void typed_provider_dealloc(PyObject* self) {
  delete std::exchange(reinterpret_cast<TypedProviderObject*>(self)->state, nullptr);
  free_instance(self);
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
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"provider", get_provider, nullptr, "The provider name errors of this handle report.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A persistent provider handle accepting and returning Korvel chat-contract v1 JSON documents.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(typed_provider_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {"korvel_gateway.TypedProvider", sizeof(TypedProviderObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

PyObject* typed_provider_type() {
  static PyObject* type = nullptr;
  return class_once(type, kSpec);
}

PyObject* new_typed_provider(ProviderHandle handle, std::string name) {
  PyObject* type = typed_provider_type();
  if (!type) return nullptr;
  Ref self = Ref::steal(alloc_instance(type));
  if (!self) return nullptr;
  try {
    reinterpret_cast<TypedProviderObject*>(self.get())->state = new State{std::move(handle), std::move(name)};
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return self.release();
}

}  // namespace korvel::py
