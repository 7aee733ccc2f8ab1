#include "binding/gateway.h"

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/event_dict.h"
#include "binding/host_parser.h"
#include "binding/json_values.h"
#include "binding/logging_sink.h"
#include "binding/py_class.h"
#include "binding/ref.h"
#include "binding/values.h"
#include "core/json/json_doc.h"
#include "core/metering/call_usage.h"
#include "core/metering/keys.h"
#include "core/metering/stats.h"
#include "core/metering/usage.h"
#include "core/metering/usage_reader.h"
#include "core/string_hash.h"
#include "gateway/metering_engine.h"
#include "gateway/usage_report.h"
#include "ledger/redis_url.h"

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvel::py {

namespace {

// What a Gateway object holds beside its engine (gateway/metering_engine.h),
// which it shares with metered handles: what only Python has. `parsers_mu`
// guards `parsers`; no Python code runs while it is held (a replaced parser
// is released after it), and it is never held together with the engine's
// state lock. The Python members are released by the Gateway object itself,
// with the GIL, so the engine may die on any thread (best without the GIL:
// closing a shared ledger waits a bounded time for its sending thread, which
// may need the GIL to log).
struct GatewayParts {
  std::shared_ptr<MeteringEngine> engine;
  std::mutex parsers_mu;
  std::unordered_map<std::string, Ref, StringHash, std::equal_to<>> parsers;
  EventDicts dicts;
};

struct GatewayObject {
  PyObject ob_base;
  GatewayParts* parts;
};

GatewayParts& parts_of(PyObject* self) { return *reinterpret_cast<GatewayObject*>(self)->parts; }

// ---------------------------------------------------------------------------
// Recording

// Runs `f` with the GIL released: the shared ledger's calls block on the
// network. False when `f` ran out of memory.
template <class F> bool without_gil(F&& f) {
  bool ok = true;
  Py_BEGIN_ALLOW_THREADS try { f(); } catch (const std::bad_alloc&) {
    ok = false;
  }
  Py_END_ALLOW_THREADS return ok;
}

// Runs `f`, an engine call that may reach the budgets: with a shared ledger,
// which may block on the network, with the GIL released (the engine calls
// it outside its state lock). False when `f` ran out of memory without the
// GIL; with the in-memory budgets an exception passes through.
template <class F> bool on_budgets(MeteringEngine& engine, F&& f) {
  if (!engine.shares_budgets()) {
    f();
    return true;
  }
  return without_gil(std::forward<F>(f));
}

// The facts of a call metered from its body or its counts.
const CallFacts& completed_call_facts() {
  static const CallFacts facts;
  return facts;
}

// Records the call and returns its event's dict.
PyObject* record_and_build(PyObject* self, const CallArgs& c, const ParsedUsage& usage,
                           const CallFacts& facts = completed_call_facts()) {
  GatewayParts& s = parts_of(self);
  MeteringEngine& engine = *s.engine;
  std::optional<RecordedCall> done = engine.record(
      {c.virtual_key.text, c.provider.text, c.model.text, c.session_id.opt(), c.route.opt(), usage, facts});
  if (!done) return raise(ErrorKind::key, "unknown virtual key: " + std::string(c.virtual_key.text));
  try {
    engine.charge_shared(*done); // queued: no network, so the GIL stays
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return s.dicts.of_call(*done, c, facts);
}

// ---------------------------------------------------------------------------
// Methods

PyObject* add_virtual_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<4> p{"add_virtual_key", {"id", "subject", "group", "upstream"}, 1};
  Bound<4> a;
  std::string_view id, upstream;
  std::optional<std::string_view> subject, group;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), id) ||
      !to_opt_str(a[1], arg(p, 1), subject) || !to_opt_str(a[2], arg(p, 2), group) ||
      (a[3] && !to_str(a[3], arg(p, 3), upstream)))
    return nullptr;
  VirtualKey key{std::string(id), std::string(upstream), std::nullopt, std::nullopt};
  if (subject) key.subject.emplace(*subject);
  if (group) key.group.emplace(*group);
  parts_of(self).engine->add_key(std::move(key));
  Py_RETURN_NONE;
}

PyObject* set_budget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"set_budget", {"scope", "tokens"}, 2};
  Bound<2> a;
  std::string_view scope;
  std::uint64_t tokens = 0;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), scope)) return nullptr;
  // A bool is an int to Python, but no count of tokens.
  if (PyBool_Check(a[1])) {
    wrong_type(a[1], arg(p, 1), "int");
    return nullptr;
  }
  if (!to_u64(a[1], arg(p, 1), tokens)) return nullptr;
  MeteringEngine& engine = *parts_of(self).engine;
  // `scope` borrows the argument's immutable UTF-8 buffer, kept alive by the caller.
  if (!on_budgets(engine, [&] { engine.set_limit(scope, tokens); })) return PyErr_NoMemory();
  Py_RETURN_NONE;
}

PyObject* check_budget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"check_budget", {"scope", "add"}, 2};
  Bound<2> a;
  std::string_view scope;
  std::uint64_t add = 0;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), scope) || !to_u64(a[1], arg(p, 1), add))
    return nullptr;
  MeteringEngine& engine = *parts_of(self).engine;
  bool within = false;
  if (!on_budgets(engine, [&] { within = engine.check(scope, add).has_value(); })) return PyErr_NoMemory();
  return new_bool(within);
}

PyObject* spent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> p{"spent", {"scope"}, 1};
  Bound<1> a;
  std::string_view scope;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), scope)) return nullptr;
  MeteringEngine& engine = *parts_of(self).engine;
  std::uint64_t tokens = 0;
  if (!on_budgets(engine, [&] { tokens = engine.spent(scope); })) return PyErr_NoMemory();
  return new_int(tokens);
}

PyObject* register_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"register_parser", {"provider", "parser"}, 2};
  Bound<2> a;
  std::string_view provider;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider)) return nullptr;
  Ref parser = Ref::borrow(a[1]);
  GatewayParts& s = parts_of(self);
  {
    std::lock_guard lock(s.parsers_mu);
    // Only moves happen here: the replaced parser ends up in `parser` and is
    // released after the lock, since releasing it may run Python code.
    std::swap(s.parsers[std::string(provider)], parser);
  }
  Py_RETURN_NONE;
}

PyObject* meter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<6> p{
      "meter", {"virtual_key", "provider", "model", "response_json", "session_id", "route"}, 4};
  Bound<6> a;
  CallArgs c;
  std::string_view response_json;
  if (!bind(p, args, nargs, kwnames, a) || !str_arg(a[0], arg(p, 0), c.virtual_key) ||
      !str_arg(a[1], arg(p, 1), c.provider) || !str_arg(a[2], arg(p, 2), c.model) ||
      !to_str(a[3], arg(p, 3), response_json) || !opt_str_arg(a[4], arg(p, 4), c.session_id) ||
      !opt_str_arg(a[5], arg(p, 5), c.route))
    return nullptr;
  GatewayParts& s = parts_of(self);
  Ref parser;
  {
    std::lock_guard lock(s.parsers_mu);
    if (auto it = s.parsers.find(c.provider.text); it != s.parsers.end()) parser = it->second;
  }
  ParsedUsage usage;
  if (parser) {
    if (!run_host_parser(parser.get(), a[3], c.provider.text, usage)) return nullptr;
  } else {
    DeferLogging defer; // `body` borrows this thread's parser until parse_for is done
    auto body = json::parse(response_json);
    if (!body) return raise(ErrorKind::value, "response_json is not valid JSON: " + body.error());
    usage = parse_for(c.provider.text, *body);
  }
  return record_and_build(self, c, usage);
}

PyObject* meter_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<9> p{"meter_tokens",
                           {"virtual_key", "provider", "model", "tokens_in", "tokens_out",
                            "cache_creation_tokens", "cache_read_tokens", "session_id", "route"},
                           5};
  Bound<9> a;
  CallArgs c;
  ParsedUsage usage;
  if (!bind(p, args, nargs, kwnames, a) || !str_arg(a[0], arg(p, 0), c.virtual_key) ||
      !str_arg(a[1], arg(p, 1), c.provider) || !str_arg(a[2], arg(p, 2), c.model) ||
      !to_u64(a[3], arg(p, 3), usage.tokens_in) || !to_u64(a[4], arg(p, 4), usage.tokens_out) ||
      !to_u64(a[5], arg(p, 5), usage.cache_creation_tokens) ||
      !to_u64(a[6], arg(p, 6), usage.cache_read_tokens) || !opt_str_arg(a[7], arg(p, 7), c.session_id) ||
      !opt_str_arg(a[8], arg(p, 8), c.route))
    return nullptr;
  return record_and_build(self, c, usage);
}

// The JSON text of a document given as text or as a dict.
Ref document_text(PyObject* doc, ArgName name) {
  if (PyUnicode_Check(doc)) return Ref::borrow(doc);
  if (!PyDict_Check(doc)) {
    wrong_type(doc, name, "str or dict");
    return {};
  }
  return Ref::steal(json_text_of(doc));
}

PyObject* meter_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<6> p{
      "meter_response", {"virtual_key", "provider", "response_json", "session_id", "route", "model"}, 3};
  Bound<6> a;
  CallArgs c;
  StrArg model_arg;
  if (!bind(p, args, nargs, kwnames, a) || !str_arg(a[0], arg(p, 0), c.virtual_key) ||
      !str_arg(a[1], arg(p, 1), c.provider) || !opt_str_arg(a[3], arg(p, 3), c.session_id) ||
      !opt_str_arg(a[4], arg(p, 4), c.route) || !opt_str_arg(a[5], arg(p, 5), model_arg))
    return nullptr;
  Ref text = document_text(a[2], arg(p, 2));
  std::string_view json_text;
  if (!text || !to_str(text.get(), arg(p, 2), json_text)) return nullptr;
  Result<MeteredDocument> doc = [&] {
    DeferLogging defer;
    return read_metered_document(json_text);
  }();
  if (!doc) return raise(ErrorKind::value, "response_json: " + doc.error());
  std::string model;
  if (doc->model) {
    model = std::move(*doc->model);
  } else if (model_arg.object) {
    model = std::string(model_arg.text);
  } else {
    return raise(ErrorKind::value, "meter_response() needs model= for a bare usage event");
  }
  CallUsage call = call_usage_of(std::move(model), doc->usage);
  c.model = StrArg{nullptr, call.model};
  Ref model_str = Ref::steal(new_str(call.model));
  if (!model_str) return nullptr;
  c.model.object = model_str.get();
  return record_and_build(self, c, call.usage, call.facts);
}

PyObject* events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_args("events", nullptr, 0, 0, args, nargs, kwnames, nullptr)) return nullptr;
  const GatewayParts& s = parts_of(self);
  // The dicts are built outside the engine's lock, from a snapshot.
  return s.dicts.of_events(s.engine->events());
}

PyObject* usage_snapshot_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"usage_snapshot_json", {"dimension", "cap"}, 1};
  Bound<2> a;
  std::string_view dimension;
  std::optional<std::uint64_t> cap;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), dimension) ||
      !to_opt_u64(a[1], arg(p, 1), cap))
    return nullptr;
  auto dim = dimension_named(dimension);
  if (!dim) return raise(ErrorKind::value, dim.error());
  std::string json = parts_of(self).engine->usage_snapshot_json(*dim, cap ? static_cast<std::size_t>(*cap)
                                                                          : UsageAggregator::kDefaultCap);
  return new_str(json);
}

// ---------------------------------------------------------------------------
// The type

PyObject* gateway_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"sink_path", "ledger", "ledger_prefix", nullptr};
  PyObject* sink = nullptr;
  PyObject* ledger_arg = nullptr;
  PyObject* prefix_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OO:Gateway", const_cast<char**>(kwlist), &sink,
                                   &ledger_arg, &prefix_arg))
    return nullptr;
  std::optional<std::string_view> sink_path, ledger_url;
  std::string_view prefix = "korvel:";
  if (!to_opt_str(sink, ArgName{"Gateway", "sink_path"}, sink_path) ||
      !to_opt_str(ledger_arg, ArgName{"Gateway", "ledger"}, ledger_url) ||
      (prefix_arg && !to_str(prefix_arg, ArgName{"Gateway", "ledger_prefix"}, prefix)))
    return nullptr;
  std::optional<ledger::RedisUrl> url;
  if (ledger_url) {
    auto parsed = ledger::parse_redis_url(*ledger_url);
    // The message never quotes the URL: it may carry a password.
    if (!parsed)
      return raise(ErrorKind::value,
                   "ledger must be a redis://[:password@]host:port/db URL: " + parsed.error());
    url.emplace(std::move(*parsed));
  }
  EventDicts dicts;
  if (!dicts.init()) return nullptr;
  Ref self = Ref::steal(alloc_instance(type));
  if (!self) return nullptr;
  try {
    auto parts = std::make_unique<GatewayParts>();
    parts->engine =
        std::make_shared<MeteringEngine>(sink_path ? std::optional<std::string>(*sink_path) : std::nullopt);
    parts->dicts = std::move(dicts);
    reinterpret_cast<GatewayObject*>(self.get())->parts = parts.release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Opened last, into a gateway that exists, with the GIL released (it tries
  // to connect): no failure path after it has to close a ledger with the GIL
  // held (closing may wait for its worker, which may be waiting for the GIL
  // to log). An unreachable server is no error: the ledger starts in an outage.
  if (url) {
    MeteringEngine& engine = *parts_of(self.get()).engine;
    Result<Ok, std::string> opened = Ok{};
    if (!without_gil([&] { opened = engine.open_shared_ledger(std::move(*url), std::string(prefix)); }))
      return PyErr_NoMemory();
    if (!opened) return raise(ErrorKind::runtime, "the Redis ledger is unavailable: " + opened.error());
  }
  return self.release();
}

GatewayParts* parts_or_null(PyObject* self) { return reinterpret_cast<GatewayObject*>(self)->parts; }

int gateway_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  GatewayParts* s = parts_or_null(self);
  if (!s) return 0;
  // No lock: the collector runs holding the GIL, and only Python methods,
  // which hold the GIL and run no Python code while they hold the parsers'
  // lock, change the map. Only parsers can lead back here.
  for (auto& [slug, parser] : s->parsers)
    Py_VISIT(parser.get());
  return 0;
}

int gateway_clear(PyObject* self) {
  GatewayParts* s = parts_or_null(self);
  if (!s) return 0;
  decltype(s->parsers) dropped;
  {
    std::lock_guard lock(s->parsers_mu);
    dropped.swap(s->parsers);
  }
  return 0; // `dropped` releases the parsers here, after the lock
}

void gateway_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  gateway_clear(self);
  GatewayParts* parts = std::exchange(reinterpret_cast<GatewayObject*>(self)->parts, nullptr);
  if (parts) {
    // Metered handles may keep the engine alive past this object, and let it
    // go on a thread without the GIL; the Python members go now, with it.
    std::shared_ptr<MeteringEngine> engine = std::move(parts->engine);
    delete parts;
    // The last owner closes the shared ledger, which waits a bounded time for
    // its sending thread; that thread may be waiting for the GIL to log.
    Py_BEGIN_ALLOW_THREADS engine.reset();
    Py_END_ALLOW_THREADS
  }
  free_instance(self);
}

PyMethodDef kMethods[] = {
    {"add_virtual_key", guarded_method<add_virtual_key>(), kFast,
     "add_virtual_key($self, id, subject=None, group=None, upstream=...)\n--\n\n"
     "Register a virtual key: `id` (what the caller presents) \xe2\x86\x92 subject/group attribution + an\n"
     "opaque `upstream` reference (never the real secret)."},
    {"set_budget", guarded_method<set_budget>(), kFast,
     "set_budget($self, scope, tokens)\n--\n\n"
     "Set a token budget on a scope (e.g. `group:platform` or `vk:vk_alice`)."},
    {"check_budget", guarded_method<check_budget>(), kFast,
     "check_budget($self, scope, add)\n--\n\nWould `add` more tokens be within the scope's budget?"},
    {"spent", guarded_method<spent>(), kFast, "spent($self, scope)\n--\n\nTokens spent so far on a scope."},
    {"register_parser", guarded_method<register_parser>(), kFast,
     "register_parser($self, provider, parser)\n--\n\n"
     "Register a host callback that parses a provider's response into a usage mapping with keys\n"
     "`{tokens_in, tokens_out, cache_creation_tokens, cache_read_tokens}` plus optional\n"
     "`reasoning_tokens` and `reasoning_included`. `meter()` then uses it\n"
     "for that provider \xe2\x80\x94 the escape hatch for providers Korvel doesn't natively parse (custom /\n"
     "air-gapped / community). Overrides any built-in parser for that slug."},
    {"meter", guarded_method<meter>(), kFast,
     "meter($self, virtual_key, provider, model, response_json, session_id=None, route=None)\n--\n\n"
     "Meter one completed call: parse usage from `response_json` (a registered host parser wins,\n"
     "else the built-in for `provider`), attribute it to `virtual_key`, emit the neutral event +\n"
     "record the budget, and return the event dict. Raises `KeyError` for an unknown virtual key,\n"
     "`ValueError` for bad JSON or a failing custom parser."},
    {"meter_tokens", guarded_method<meter_tokens>(), kFast,
     "meter_tokens($self, virtual_key, provider, model, tokens_in, tokens_out, cache_creation_tokens=0, "
     "cache_read_tokens=0, session_id=None, route=None)\n--\n\n"
     "Meter from token counts you supply directly (bypass parsing entirely) \xe2\x80\x94 the simplest "
     "escape\n"
     "hatch for any provider. Same attribution + budget + emit as `meter()`."},
    {"meter_response", guarded_method<meter_response>(), kFast,
     "meter_response($self, virtual_key, provider, response_json, session_id=None, route=None, "
     "model=None)\n--\n\n"
     "Meter a typed call from its result: a `ChatResponseV1` or a stream's final `usage` event, as\n"
     "JSON text or a dict. Every count of its `UsageV2` is kept, with `attempts`, `outcome`,\n"
     "`usage_completeness`, `usage_basis`, the latencies with their sources and\n"
     "`upstream_request_id`; the model comes from the response (a bare usage event needs `model=`).\n"
     "Charges and writes the sink line as `meter()` does. Raises `KeyError` for an unknown virtual\n"
     "key, `ValueError` for a document that is not one of the two forms."},
    {"events", guarded_method<events>(), kFast,
     "events($self)\n--\n\nAll events emitted so far (in-memory), as dicts."},
    {"usage_snapshot_json", guarded_method<usage_snapshot_json>(), kFast,
     "usage_snapshot_json($self, dimension, cap=None)\n--\n\n"
     "Fold the events recorded so far into `UsageAggregateV1` rows for one attribution\n"
     "`dimension`, serialized as a JSON array (TD-0009 P2). `dimension` is one of `subject`\n"
     "(`user`), `group`, `provider`, `model`, `key` (`virtual_key`), `session`, or `total`.\n"
     "\n"
     "The fold is `korvel_core::UsageAggregator` \xe2\x80\x94 the same definition the proxy, the CLI, and\n"
     "the dashboard read, so the in-process path cannot disagree with them. `cap` bounds the\n"
     "number of distinct keys before the rest fold into `\"(overflow)\"` (default 1024): a\n"
     "long-lived process metering unbounded `session_id`s loses per-key detail, never the sum \xe2\x80\x94\n"
     "the rows always add up to the exact total. Raises `ValueError` for an unknown dimension."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Gateway(sink_path=None, *, ledger=None, ledger_prefix='korvel:')\n--\n\n"
                       "In-process metering middleware: virtual keys, budgets, and usage-event emission.")},
    {Py_tp_new, reinterpret_cast<void*>(gateway_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gateway_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gateway_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gateway_clear)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"korvel_gateway.Gateway", sizeof(GatewayObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

} // namespace

std::optional<MeterTarget> meter_target(PyObject* gateway, std::string_view virtual_key, std::string provider,
                                        std::optional<std::string_view> session_id,
                                        std::optional<std::string_view> route) {
  PyObject* type = gateway_type();
  if (!type) return std::nullopt;
  if (!PyObject_TypeCheck(gateway, reinterpret_cast<PyTypeObject*>(type))) {
    wrong_type(gateway, ArgName{"metered", "gateway"}, "Gateway");
    return std::nullopt;
  }
  std::shared_ptr<MeteringEngine> engine = parts_of(gateway).engine;
  if (!engine->knows_key(virtual_key)) {
    raise(ErrorKind::key, "unknown virtual key: " + std::string(virtual_key));
    return std::nullopt;
  }
  MeterTarget t{std::move(engine), std::string(virtual_key), std::move(provider), std::nullopt, std::nullopt};
  if (session_id) t.session_id.emplace(*session_id);
  if (route) t.route.emplace(*route);
  return t;
}

PyObject* gateway_type() {
  static PyObject* type = nullptr;
  return class_once(type, kSpec);
}

} // namespace korvel::py
