#include "binding/gateway.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/json_values.h"
#include "binding/py_class.h"
#include "binding/logging_sink.h"
#include "binding/names.h"
#include "binding/ref.h"
#include "binding/sink_file.h"
#include "binding/values.h"
#include "core/budget.h"
#include "core/chat/usage_reader.h"
#include "core/diag.h"
#include "core/event_log.h"
#include "core/json_doc.h"
#include "core/keys.h"
#include "core/stats.h"
#include "core/string_hash.h"
#include "core/usage.h"
#include "ledger/redis_ledger.h"
#include "ledger/redis_url.h"
#include "providers/typed/call_meter.h"

namespace korvel::py {

// Everything a gateway owns. `mu` (the state lock) guards `keys`, `budgets`,
// `events` and `parsers`; the key store's own lock is only ever taken inside
// it. With a shared ledger, budgets and spend live in `shared` instead of
// `budgets`; it has its own lock and does network I/O, so it is called with
// neither `mu` nor the GIL held. Python code never runs while `mu` is held:
// host parsers, dict building and the release of Python objects all happen
// outside it. Since every method takes `mu` with the GIL held and gives
// neither up before releasing `mu`, a thread waiting for `mu` never holds it
// against a thread waiting for the GIL. Metered provider handles share the
// state and record from runtime threads, which take `mu` without the GIL and
// run no Python code under it either. The Python members are released by
// the Gateway object itself, with the GIL, so the state may die on any
// thread (never holding the GIL: closing the ledger joins its worker).
struct GatewayState {
  std::mutex mu;
  KeyStore keys;
  BudgetLedger budgets;
  EventLog events;
  std::unordered_map<std::string, Ref, StringHash, std::equal_to<>> parsers;
  // Under `mu`: whether the last sink write failed, and the lines lost since
  // the first failure of that run.
  bool sink_failing = false;
  std::uint64_t sink_lost = 0;

  // Set at construction, read-only afterwards.
  std::optional<std::string> sink_path;
  std::unique_ptr<ledger::RedisLedger> shared;
  Ref dict_template;  // the event dict of a gateway event, every varying value at its default
  Ref origin;         // "origin", the source of origin-reported durations
};

namespace {

using State = GatewayState;

struct GatewayObject {
  PyObject ob_base;
  std::shared_ptr<State>* state;
};

State& state_of(PyObject* self) { return **reinterpret_cast<GatewayObject*>(self)->state; }

// ---------------------------------------------------------------------------
// The event dict

// The dict of a gateway event with every per-call value at its default; each
// event dict starts as a copy. The values all gateway events share (version,
// backend, completeness, attempts, outcome, ...) are taken from the plain
// event the recording step builds, so the dict cannot drift from the sink line.
Ref make_dict_template() {
  const Names* n = names();
  if (!n) return {};
  const UsageEvent base = apply(ParsedUsage{}, UsageEvent::make({}, {}, {}, {}, Backend::external));
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  auto none = [o](PyObject* key) { return put(o, key, new_none()); };
  bool ok = put(o, n->schema_version, new_str(base.schema_version)) && none(n->request_id) &&
            none(n->occurred_at) && none(n->provider) && none(n->model) &&
            put(o, n->backend, new_str(to_string(base.backend))) && none(n->virtual_key_id) &&
            none(n->subject_id) && none(n->group_id) && none(n->route) && none(n->session_id) &&
            put(o, n->tokens_in, new_int(0)) && put(o, n->tokens_out, new_int(0)) && none(n->reasoning_tokens) &&
            none(n->reasoning_included) && put(o, n->cache_creation_tokens, new_int(0)) &&
            put(o, n->cache_read_tokens, new_int(0)) &&
            put(o, n->usage_completeness, new_str(to_string(base.usage_completeness))) &&
            put(o, n->attempts, new_int(base.attempts)) &&
            put(o, n->outcome, base.outcome ? new_str(*base.outcome) : new_none()) &&
            none(n->upstream_request_id) && none(n->gpu_seconds) && none(n->duration_ms) &&
            none(n->duration_source) && none(n->time_to_first_token_ms) && none(n->time_to_first_token_source);
  return ok ? d : Ref();
}

// The str objects of one event's strings; borrowed, nullptr for an absent one.
struct EventStrings {
  PyObject* provider;
  PyObject* model;
  PyObject* virtual_key_id;
  PyObject* subject_id;
  PyObject* group_id;
  PyObject* route;
  PyObject* session_id;
  PyObject* outcome;
  PyObject* upstream_request_id;
};

// The str of a latency source as the dict shows it.
bool put_source(PyObject* o, PyObject* key, const State& s, bool at_boundary) {
  if (!at_boundary) return PyDict_SetItem(o, key, s.origin.get()) == 0;
  return put(o, key, new_str(to_string(LatencySource::boundary)));
}

// The dict form of a stored event; the same builder serves meter() and events().
PyObject* event_dict(const State& s, const EventLog::Record& r, std::uint64_t seq, const EventStrings& strs) {
  const Names* n = names();
  Ref d = Ref::steal(PyDict_Copy(s.dict_template.get()));
  if (!d) return nullptr;
  PyObject* o = d.get();
  auto set = [o](PyObject* key, PyObject* borrowed) {
    return !borrowed || PyDict_SetItem(o, key, borrowed) == 0;
  };
  auto set_count = [o](PyObject* key, std::uint64_t v) { return v == 0 || put(o, key, new_int(v)); };
  ShortText request_id = format_request_id(r.request_ms, seq);
  ShortText occurred_at = format_rfc3339_utc(r.occurred_ns);
  bool ok = put(o, n->request_id, new_str(request_id.view())) &&
            put(o, n->occurred_at, new_str(occurred_at.view())) && set(n->provider, strs.provider) &&
            set(n->model, strs.model) && set(n->virtual_key_id, strs.virtual_key_id) &&
            set(n->subject_id, strs.subject_id) && set(n->group_id, strs.group_id) &&
            set(n->route, strs.route) && set(n->session_id, strs.session_id) &&
            set_count(n->tokens_in, r.tokens_in) && set_count(n->tokens_out, r.tokens_out) &&
            set_count(n->reasoning_tokens, r.reasoning_tokens) &&  // 0 is absent: the template's None
            set_count(n->cache_creation_tokens, r.cache_creation_tokens) &&
            set_count(n->cache_read_tokens, r.cache_read_tokens);
  if (ok && (r.flags & EventLog::Record::kReasoningKnown))
    ok = set(n->reasoning_included, (r.flags & EventLog::Record::kReasoningIncluded) ? Py_True : Py_False);
  if (ok && (r.flags & EventLog::Record::kHasDuration))
    ok = put(o, n->duration_ms, new_int(r.duration_ms)) &&
         put_source(o, n->duration_source, s, r.flags & EventLog::Record::kDurationAtBoundary);
  if (ok && (r.flags & EventLog::Record::kHasTtft))
    ok = put(o, n->time_to_first_token_ms, new_int(r.time_to_first_token_ms)) &&
         put_source(o, n->time_to_first_token_source, s, r.flags & EventLog::Record::kTtftAtBoundary);
  // A typed call's own facts; a call metered from its body has the template's.
  if (ok && r.completeness != UsageCompleteness::final)
    ok = put(o, n->usage_completeness, new_str(to_string(r.completeness)));
  if (ok && r.attempts != 1) ok = put(o, n->attempts, new_int(r.attempts));
  if (ok) ok = PyDict_SetItem(o, n->outcome, strs.outcome ? strs.outcome : Py_None) == 0;
  if (ok) ok = set(n->upstream_request_id, strs.upstream_request_id);
  return ok ? d.release() : nullptr;
}

// ---------------------------------------------------------------------------
// Host parsers

// The count under `key` of a host parser's result, or nothing when the key
// is missing or its value is not a non-negative integer below 2^64.
std::optional<std::uint64_t> host_count(PyObject* mapping, PyObject* key) {
  Ref v = Ref::steal(PyObject_GetItem(mapping, key));
  Ref i = Ref::steal(v ? PyNumber_Index(v.get()) : nullptr);
  unsigned long long n = i ? PyLong_AsUnsignedLongLong(i.get()) : 0;
  if (!i || (n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

std::optional<bool> host_bool(PyObject* mapping, PyObject* key) {
  Ref v = Ref::steal(PyObject_GetItem(mapping, key));
  if (!v) PyErr_Clear();
  if (v.get() == Py_True) return true;
  if (v.get() == Py_False) return false;
  return std::nullopt;
}

// "TypeName: message", as the failure of a host parser is reported.
std::string describe_exception(PyObject* exc) {
  std::string out = "Exception";
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (s) out = s;
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_ssize_t size = 0;
  const char* t = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (t) out.append(": ").append(t, static_cast<std::size_t>(size));
  else out += ": <exception str() failed>";
  PyErr_Clear();
  return out;
}

// Runs the host parser registered for `provider` and reads its mapping.
// Returns false with ValueError set when the parser raised an Exception;
// anything that is not an Exception (KeyboardInterrupt, SystemExit) passes
// through unchanged.
bool run_host_parser(PyObject* parser, PyObject* response_json, std::string_view provider, ParsedUsage& out) {
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(parser, response_json, nullptr));
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref cause = Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    std::string message = "custom parser for '" + std::string(provider) + "' failed: " +
                          (cause ? describe_exception(cause.get()) : std::string("Exception"));
    raise(ErrorKind::value, std::move(message));
    // Keep the parser's own exception as the cause, for the host's traceback.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && cause) {
      PyException_SetCause(value, Ref::borrow(cause.get()).release());  // steals the reference
      PyException_SetContext(value, cause.release());                   // steals the reference
    }
    PyErr_Restore(type, value, tb);
    return false;
  }
  const Names* n = names();
  PyObject* m = result.get();
  out = ParsedUsage{};
  out.tokens_in = host_count(m, n->tokens_in).value_or(0);
  out.tokens_out = host_count(m, n->tokens_out).value_or(0);
  out.cache_creation_tokens = host_count(m, n->cache_creation_tokens).value_or(0);
  out.cache_read_tokens = host_count(m, n->cache_read_tokens).value_or(0);
  out.reasoning_tokens = host_count(m, n->reasoning_tokens).value_or(0);
  out.reasoning_included = host_bool(m, n->reasoning_included);
  out.duration_ms = host_count(m, n->duration_ms);
  out.time_to_first_token_ms = host_count(m, n->time_to_first_token_ms);
  return true;
}

// ---------------------------------------------------------------------------
// Recording

// Runs `f` with the GIL released: the shared ledger's calls block on the
// network. False when `f` ran out of memory.
template <class F> bool without_gil(F&& f) {
  bool ok = true;
  Py_BEGIN_ALLOW_THREADS
  try {
    f();
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  Py_END_ALLOW_THREADS
  return ok;
}

// A str argument and its UTF-8 text.
struct StrArg {
  PyObject* object = nullptr;  // borrowed; nullptr when absent (None)
  std::string_view text;

  std::optional<std::string_view> opt() const { return object ? std::optional(text) : std::nullopt; }
};

bool str_arg(PyObject* o, ArgName a, StrArg& out) {
  out.object = o;
  return to_str(o, a, out.text);
}

bool opt_str_arg(PyObject* o, ArgName a, StrArg& out) {
  std::optional<std::string_view> s;
  if (!to_opt_str(o, a, s)) return false;
  out.object = s ? o : nullptr;
  out.text = s.value_or(std::string_view());
  return true;
}

// A str object for the dict holding exactly `arg`'s text: the argument itself
// when it is a plain str, else a new one (a str subclass must not leak in).
Ref dict_str(const StrArg& arg) {
  if (!arg.object) return {};
  if (PyUnicode_CheckExact(arg.object)) return Ref::borrow(arg.object);
  return Ref::steal(new_str(arg.text));
}

struct CallArgs {
  StrArg virtual_key, provider, model, session_id, route;
};

std::int64_t unix_ns_now() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// What a sink write changed about the sink's health, reported after the state
// lock is released (a logging handler may call back into the gateway).
struct SinkNews {
  int error = 0;           // the first failure of a run: its errno
  std::uint64_t lost = 0;  // a run of failures ended: the lines it lost
  bool failing = false, recovered = false;

  void report(const std::string& path) const noexcept {
    if (failing)
      diag::warn("korvel.sink", "usage sink cannot be written; events are kept in memory only",
                 {{"path", path},
                  {"error", std::string_view(std::error_code(error, std::generic_category()).message())}});
    else if (recovered)
      diag::emit(diag::Level::info, "korvel.sink", "usage sink written again",
                 {{"path", path}, {"lost", lost}});
  }
};

// Metering never fails on its sink: a line that cannot be written is
// skipped, the event stays. Only the first failure of a run is reported, so
// a sink that stays broken does not flood the host's log.
SinkNews write_sink_line(State& s, std::uint64_t seq) noexcept {
  int error = ENOMEM;
  try {
    std::string line;
    line.reserve(512);
    append_json(line, s.events.event(seq));
    line += '\n';
    error = append_sink_line(*s.sink_path, line);
  } catch (const std::exception&) {
  }
  SinkNews news;
  if (error != 0) {
    news.failing = !s.sink_failing;
    news.error = error;
    s.sink_failing = true;
    ++s.sink_lost;
  } else if (s.sink_failing) {
    news.recovered = true;
    news.lost = s.sink_lost;
    s.sink_failing = false;
    s.sink_lost = 0;
  }
  return news;
}

// What a metering path hands the recording step.
struct CallRecord {
  std::string_view virtual_key, provider, model;
  std::optional<std::string_view> session_id, route;
  const ParsedUsage& usage;
  const CallFacts& facts;
};

struct Recorded {
  VirtualKey key;
  EventLog::Record record;
  std::uint64_t seq;
};

// The recording step every metering path shares: attribute the usage to the
// key, store the event, charge the in-memory budget, write the sink line.
// Nothing when the key is unknown; a failed call leaves no trace. Plain C++,
// so metered handles run it on runtime threads without the GIL. A shared
// ledger is charged afterwards, by charge_shared, outside the lock.
std::optional<Recorded> record_call(State& s, const CallRecord& c) {
  std::optional<Recorded> done;
  SinkNews sink_news;
  {
    std::lock_guard lock(s.mu);
    std::optional<VirtualKey> key = s.keys.resolve(c.virtual_key);
    if (!key) return std::nullopt;
    std::int64_t request_ns = unix_ns_now();
    std::uint64_t request_ms = request_ns < 0 ? 0 : static_cast<std::uint64_t>(request_ns / 1'000'000);
    std::uint64_t seq = s.events.append(MeteredCall{request_ms, unix_ns_now(), c.provider, c.model, key->id,
                                                    key->subject, key->group, c.session_id, c.route, c.usage,
                                                    c.facts});
    EventLog::Record record = s.events.record(seq);
    if (!s.shared) {
      try {
        s.budgets.record(budget_scope(*key), record.billable_tokens());
      } catch (...) {
        s.events.pop_back();
        throw;
      }
    }
    if (s.sink_path) sink_news = write_sink_line(s, seq);
    done = Recorded{std::move(*key), record, seq};
  }
  // Reported after the lock: a logging handler may call back into the gateway.
  if (s.sink_path) sink_news.report(*s.sink_path);
  return done;
}

// The shared ledger's charge of a recorded call: never under `mu` and never
// holding the GIL (it may wait on the network). It cannot fail (the ledger
// queues the charge while the server is away), so nothing undoes the call.
void charge_shared(State& s, const Recorded& done) {
  if (s.shared) s.shared->record(budget_scope(done.key), done.record.billable_tokens());
}

// The facts of a call metered from its body or its counts.
const CallFacts& completed_call_facts() {
  static const CallFacts facts;
  return facts;
}

// Records the call and returns its event's dict.
PyObject* record_and_build(PyObject* self, const CallArgs& c, const ParsedUsage& usage,
                           const CallFacts& facts = completed_call_facts()) {
  State& s = state_of(self);
  std::optional<Recorded> done =
      record_call(s, {c.virtual_key.text, c.provider.text, c.model.text, c.session_id.opt(), c.route.opt(), usage,
                      facts});
  if (!done) return raise(ErrorKind::key, "unknown virtual key: " + std::string(c.virtual_key.text));
  if (s.shared && !without_gil([&] { charge_shared(s, *done); })) return PyErr_NoMemory();
  const VirtualKey& key = done->key;
  Ref subject = Ref::steal(key.subject ? new_str(*key.subject) : nullptr);
  Ref group = Ref::steal(key.group ? new_str(*key.group) : nullptr);
  Ref outcome = Ref::steal(facts.outcome ? new_str(*facts.outcome) : nullptr);
  Ref upstream = Ref::steal(facts.upstream_request_id ? new_str(*facts.upstream_request_id) : nullptr);
  Ref provider = dict_str(c.provider), model = dict_str(c.model), vk = dict_str(c.virtual_key),
      route = dict_str(c.route), session = dict_str(c.session_id);
  if ((key.subject && !subject) || (key.group && !group) || !provider || !model || !vk ||
      (c.route.object && !route) || (c.session_id.object && !session) || (facts.outcome && !outcome) ||
      (facts.upstream_request_id && !upstream))
    return nullptr;
  return event_dict(s, done->record, done->seq,
                    {provider.get(), model.get(), vk.get(), subject.get(), group.get(), route.get(),
                     session.get(), outcome.get(), upstream.get()});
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
  State& s = state_of(self);
  {
    std::lock_guard lock(s.mu);
    s.keys.insert(std::move(key));
  }
  Py_RETURN_NONE;
}

PyObject* set_budget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"set_budget", {"scope", "tokens"}, 2};
  Bound<2> a;
  std::string_view scope;
  std::uint64_t tokens = 0;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), scope) ||
      !to_u64(a[1], arg(p, 1), tokens))
    return nullptr;
  State& s = state_of(self);
  if (s.shared) {
    // `scope` borrows the argument's immutable UTF-8 buffer, kept alive by the caller.
    if (!without_gil([&] { s.shared->set_limit(scope, tokens); })) return PyErr_NoMemory();
    Py_RETURN_NONE;
  }
  {
    std::lock_guard lock(s.mu);
    s.budgets.set_limit(scope, tokens);
  }
  Py_RETURN_NONE;
}

PyObject* check_budget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"check_budget", {"scope", "add"}, 2};
  Bound<2> a;
  std::string_view scope;
  std::uint64_t add = 0;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), scope) || !to_u64(a[1], arg(p, 1), add))
    return nullptr;
  State& s = state_of(self);
  bool within = false;
  if (s.shared) {
    if (!without_gil([&] { within = s.shared->check(scope, add).has_value(); })) return PyErr_NoMemory();
    return new_bool(within);
  }
  {
    std::lock_guard lock(s.mu);
    within = s.budgets.check(scope, add).has_value();
  }
  return new_bool(within);
}

PyObject* spent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> p{"spent", {"scope"}, 1};
  Bound<1> a;
  std::string_view scope;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), scope)) return nullptr;
  State& s = state_of(self);
  std::uint64_t tokens = 0;
  if (s.shared) {
    if (!without_gil([&] { tokens = s.shared->spent(scope); })) return PyErr_NoMemory();
    return new_int(tokens);
  }
  {
    std::lock_guard lock(s.mu);
    tokens = s.budgets.spent(scope);
  }
  return new_int(tokens);
}

PyObject* register_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"register_parser", {"provider", "parser"}, 2};
  Bound<2> a;
  std::string_view provider;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider)) return nullptr;
  Ref parser = Ref::borrow(a[1]);
  State& s = state_of(self);
  {
    std::lock_guard lock(s.mu);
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
  State& s = state_of(self);
  Ref parser;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.parsers.find(c.provider.text); it != s.parsers.end()) parser = it->second;
  }
  ParsedUsage usage;
  if (parser) {
    if (!run_host_parser(parser.get(), a[3], c.provider.text, usage)) return nullptr;
  } else {
    DeferLogging defer;  // `body` borrows this thread's parser until parse_for is done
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
  State& s = state_of(self);
  EventLog::View view;
  {
    std::lock_guard lock(s.mu);
    view = s.events.view();
  }
  // The dicts are built outside the lock from the snapshot; each distinct
  // string becomes one str object shared by the dicts that carry it.
  std::vector<Ref> strs(view.string_count());
  auto str_of = [&](StringTable::Id id, PyObject*& out) {
    out = nullptr;
    if (id == StringTable::kAbsent) return true;
    if (!strs[id]) strs[id] = Ref::steal(new_str(view.str(id)));
    out = strs[id].get();
    return out != nullptr;
  };
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(view.size())));
  if (!list) return nullptr;
  for (std::uint64_t i = 0; i < view.size(); ++i) {
    const EventLog::Record& r = view[i];
    EventStrings e{};
    if (!str_of(r.provider, e.provider) || !str_of(r.model, e.model) ||
        !str_of(r.virtual_key_id, e.virtual_key_id) || !str_of(r.subject_id, e.subject_id) ||
        !str_of(r.group_id, e.group_id) || !str_of(r.route, e.route) || !str_of(r.session_id, e.session_id) ||
        !str_of(r.outcome, e.outcome) || !str_of(r.upstream_request_id, e.upstream_request_id))
      return nullptr;
    PyObject* d = event_dict(s, r, i, e);
    if (!d || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d) < 0) return nullptr;  // steals d
  }
  return list.release();
}

PyObject* usage_snapshot_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"usage_snapshot_json", {"dimension", "cap"}, 1};
  Bound<2> a;
  std::string_view dimension;
  std::optional<std::uint64_t> cap;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), dimension) ||
      !to_opt_u64(a[1], arg(p, 1), cap))
    return nullptr;
  auto dim = Dimension::parse(dimension);
  if (!dim) return raise(ErrorKind::value, unknown_dimension_message(dimension));
  State& s = state_of(self);
  std::string json;
  {
    std::lock_guard lock(s.mu);
    UsageAggregator aggregator(*dim, cap ? static_cast<std::size_t>(*cap) : UsageAggregator::kDefaultCap);
    s.events.fold(aggregator);
    json = to_json(aggregator.rows());
  }
  return new_str(json);
}

// ---------------------------------------------------------------------------
// The type

// The shared ledger at `url`, opened with the GIL released (it tries to
// connect). An unreachable server is no error: the ledger starts in an
// outage. Returns nullptr with an exception set on failure.
std::unique_ptr<ledger::RedisLedger> open_shared_ledger(ledger::RedisUrl url, std::string_view prefix) {
  Result<std::unique_ptr<ledger::RedisLedger>, std::string> opened = unexpected(std::string());
  if (!without_gil([&] { opened = ledger::RedisLedger::open(std::move(url), std::string(prefix)); })) {
    PyErr_NoMemory();
    return nullptr;
  }
  if (!opened) {
    raise(ErrorKind::runtime, "the Redis ledger is unavailable: " + opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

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
      return raise(ErrorKind::value, "ledger must be a redis://[:password@]host:port/db URL: " + parsed.error());
    url.emplace(std::move(*parsed));
  }
  Ref dict_template = make_dict_template();
  Ref origin = Ref::steal(PyUnicode_InternFromString("origin"));
  if (!dict_template || !origin) return nullptr;
  Ref self = Ref::steal(alloc_instance(type));
  if (!self) return nullptr;
  try {
    auto s = std::make_shared<State>();
    if (sink_path) s->sink_path.emplace(*sink_path);
    s->dict_template = std::move(dict_template);
    s->origin = std::move(origin);
    reinterpret_cast<GatewayObject*>(self.get())->state = new std::shared_ptr<State>(std::move(s));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Opened last, into a gateway that exists: no failure path after it has to
  // close a ledger with the GIL held (closing may wait for its worker, which
  // may be waiting for the GIL to log).
  if (url) {
    State& s = state_of(self.get());
    s.shared = open_shared_ledger(std::move(*url), prefix);
    if (!s.shared) return nullptr;
  }
  return self.release();
}

State* state_or_null(PyObject* self) {
  auto* holder = reinterpret_cast<GatewayObject*>(self)->state;
  return holder ? holder->get() : nullptr;
}

int gateway_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  State* s = state_or_null(self);
  if (!s) return 0;
  // No lock: the collector runs holding the GIL, and only Python methods,
  // which hold the GIL and run no Python code while they hold the state
  // lock, change the map. Only parsers can lead back here.
  for (auto& [slug, parser] : s->parsers) Py_VISIT(parser.get());
  return 0;
}

int gateway_clear(PyObject* self) {
  State* s = state_or_null(self);
  if (!s) return 0;
  decltype(s->parsers) dropped;
  {
    std::lock_guard lock(s->mu);
    dropped.swap(s->parsers);
  }
  return 0;  // `dropped` releases the parsers here, after the lock
}

void gateway_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  gateway_clear(self);
  auto* holder = std::exchange(reinterpret_cast<GatewayObject*>(self)->state, nullptr);
  if (holder) {
    // Metered handles may keep the state alive past this object, and let it
    // go on a thread without the GIL: its Python members go now.
    (*holder)->dict_template = Ref();
    (*holder)->origin = Ref();
    // The last owner closes the shared ledger, which joins its worker; the
    // worker may be waiting for the GIL to log.
    Py_BEGIN_ALLOW_THREADS
    delete holder;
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
     "Meter from token counts you supply directly (bypass parsing entirely) \xe2\x80\x94 the simplest escape\n"
     "hatch for any provider. Same attribution + budget + emit as `meter()`."},
    {"meter_response", guarded_method<meter_response>(), kFast,
     "meter_response($self, virtual_key, provider, response_json, session_id=None, route=None, model=None)\n--\n\n"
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

}  // namespace

std::optional<MeterTarget> meter_target(PyObject* gateway, std::string_view virtual_key, std::string provider,
                                        std::optional<std::string_view> session_id,
                                        std::optional<std::string_view> route) {
  PyObject* type = gateway_type();
  if (!type) return std::nullopt;
  if (!PyObject_TypeCheck(gateway, reinterpret_cast<PyTypeObject*>(type))) {
    wrong_type(gateway, ArgName{"metered", "gateway"}, "Gateway");
    return std::nullopt;
  }
  std::shared_ptr<State> state = *reinterpret_cast<GatewayObject*>(gateway)->state;
  bool known;
  {
    std::lock_guard lock(state->mu);
    known = state->keys.resolve(virtual_key).has_value();
  }
  if (!known) {
    raise(ErrorKind::key, "unknown virtual key: " + std::string(virtual_key));
    return std::nullopt;
  }
  MeterTarget t{std::move(state), std::string(virtual_key), std::move(provider), std::nullopt, std::nullopt};
  if (session_id) t.session_id.emplace(*session_id);
  if (route) t.route.emplace(*route);
  return t;
}

void record_call_usage(const MeterTarget& t, const CallUsage& c) noexcept {
  // Reports of the recording step reach Python only after the state lock is
  // released: delivering one takes the GIL.
  DeferLogging defer;
  try {
    auto opt = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    std::optional<Recorded> done = record_call(
        *t.gateway, {t.virtual_key, t.provider, c.model, opt(t.session_id), opt(t.route), c.usage, c.facts});
    if (done) charge_shared(*t.gateway, *done);
  } catch (...) {
    // Out of memory: the event is lost, never the call.
  }
}

std::string unknown_dimension_message(std::string_view dimension) {
  return "unknown usage dimension " + json::debug_quoted(dimension) +
         "; expected one of subject, group, provider, model, key, session, total";
}

PyObject* gateway_type() {
  static PyObject* type = nullptr;
  return class_once(type, kSpec);
}

}  // namespace korvel::py
