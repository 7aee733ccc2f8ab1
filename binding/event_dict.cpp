/*
 * Builds the Python dict form of metered gateway events, either for one just-recorded call
 * (of_call) or for every record in an event-log view (of_events). EventDicts::init must run first:
 * it builds a template dict with every key at its default and interns the "origin" str. Each event
 * dict is then a copy of that template, with only the values that differ from the defaults
 * overwritten by event_dict. str_arg and opt_str_arg keep a converted argument's original object
 * beside its text, so of_call can reuse an exact str instead of building a new one.
 */
#include "binding/event_dict.h"

#include "binding/names.h"
#include "binding/values.h"
#include "core/metering/keys.h"
#include "core/metering/usage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::py {

namespace {

// The dict of a gateway event with every per-call value at its default; each
// event dict starts as a copy. The values all gateway events share (version,
// backend, completeness, attempts, outcome, ...) are taken from the plain
// event the recording step builds, so the dict cannot drift from the sink line.
Ref make_dict_template() {
  // If names() yields nothing, the template is left empty, and init then reports failure.
  const Names* n = names();
  if (!n) return {};
  // The base event is built from an empty usage parse and the external backend. It supplies the
  // schema version, backend, completeness, attempts and outcome that this template shows.
  const UsageEvent base = apply(ParsedUsage{}, UsageEvent::make({}, {}, {}, {}, Backend::external));
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  auto none = [o](PyObject* key) { return put(o, key, new_none()); };
  // The && chain stops at the first put that fails, and the whole template is then discarded
  // rather than kept half built.
  bool ok = put(o, n->schema_version, new_str(base.schema_version)) && none(n->request_id) &&
            none(n->occurred_at) && none(n->provider) && none(n->model) &&
            put(o, n->backend, new_str(to_string(base.backend))) && none(n->virtual_key_id) &&
            none(n->subject_id) && none(n->group_id) && none(n->route) && none(n->session_id) &&
            put(o, n->tokens_in, new_int(0)) && put(o, n->tokens_out, new_int(0)) &&
            none(n->reasoning_tokens) && none(n->reasoning_included) &&
            put(o, n->cache_creation_tokens, new_int(0)) && put(o, n->cache_read_tokens, new_int(0)) &&
            put(o, n->usage_completeness, new_str(to_string(base.usage_completeness))) &&
            put(o, n->attempts, new_int(base.attempts)) &&
            put(o, n->outcome, base.outcome ? new_str(*base.outcome) : new_none()) &&
            none(n->upstream_request_id) && none(n->gpu_seconds) && none(n->duration_ms) &&
            none(n->duration_source) && none(n->time_to_first_token_ms) &&
            none(n->time_to_first_token_source);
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
bool put_source(PyObject* o, PyObject* key, PyObject* origin, bool at_boundary) {
  // A source that is not at the boundary stores the shared interned "origin" str. A source at the
  // boundary gets a new str for LatencySource::boundary.
  if (!at_boundary) return PyDict_SetItem(o, key, origin) == 0;
  return put(o, key, new_str(to_string(LatencySource::boundary)));
}

// The dict form of a stored event; the same builder serves meter() and events().
PyObject* event_dict(PyObject* dict_template, PyObject* origin, const EventLog::Record& r, std::uint64_t seq,
                     const EventStrings& strs) {
  const Names* n = names();
  // Each event gets its own copy, so the template keeps its defaults for every later event.
  Ref d = Ref::steal(PyDict_Copy(dict_template));
  if (!d) return nullptr;
  PyObject* o = d.get();
  auto set = [o](PyObject* key, PyObject* borrowed) {
    // An absent (null) string writes nothing, so the key keeps the template's None.
    return !borrowed || PyDict_SetItem(o, key, borrowed) == 0;
  };
  // A zero count is skipped because the template already holds 0 there, or None for
  // reasoning_tokens.
  auto set_count = [o](PyObject* key, std::uint64_t v) { return v == 0 || put(o, key, new_int(v)); };
  // The seq used here is the recorded call's seq in of_call, but the record's index in the view in
  // of_events.
  ShortText request_id = format_request_id(r.request_ms, seq);
  ShortText occurred_at = format_rfc3339_utc(r.occurred_ns);
  bool ok = put(o, n->request_id, new_str(request_id.view())) &&
            put(o, n->occurred_at, new_str(occurred_at.view())) && set(n->provider, strs.provider) &&
            set(n->model, strs.model) && set(n->virtual_key_id, strs.virtual_key_id) &&
            set(n->subject_id, strs.subject_id) && set(n->group_id, strs.group_id) &&
            set(n->route, strs.route) && set(n->session_id, strs.session_id) &&
            set_count(n->tokens_in, r.tokens_in) && set_count(n->tokens_out, r.tokens_out) &&
            set_count(n->reasoning_tokens, r.reasoning_tokens) && // 0 is absent: the template's None
            set_count(n->cache_creation_tokens, r.cache_creation_tokens) &&
            set_count(n->cache_read_tokens, r.cache_read_tokens);
  // reasoning_included stays None unless the record says the reasoning state is known; when known,
  // it becomes True or False according to the included flag.
  if (ok && (r.flags & EventLog::Record::kReasoningKnown))
    ok = set(n->reasoning_included, (r.flags & EventLog::Record::kReasoningIncluded) ? Py_True : Py_False);
  // Duration and first-token latency are written only when their flags are set, so otherwise both
  // the value and its source stay None.
  if (ok && (r.flags & EventLog::Record::kHasDuration))
    ok = put(o, n->duration_ms, new_int(r.duration_ms)) &&
         put_source(o, n->duration_source, origin, r.flags & EventLog::Record::kDurationAtBoundary);
  if (ok && (r.flags & EventLog::Record::kHasTtft))
    ok = put(o, n->time_to_first_token_ms, new_int(r.time_to_first_token_ms)) &&
         put_source(o, n->time_to_first_token_source, origin, r.flags & EventLog::Record::kTtftAtBoundary);
  // A typed call's own facts; a call metered from its body has the template's.
  if (ok && r.completeness != UsageCompleteness::final)
    ok = put(o, n->usage_completeness, new_str(to_string(r.completeness)));
  if (ok && r.attempts != 1) ok = put(o, n->attempts, new_int(r.attempts));
  // The outcome is always written, unlike the other strings. The template may hold the base
  // event's outcome, so an event without one must overwrite it with None instead of inheriting it.
  if (ok) ok = PyDict_SetItem(o, n->outcome, strs.outcome ? strs.outcome : Py_None) == 0;
  if (ok) ok = set(n->upstream_request_id, strs.upstream_request_id);
  return ok ? d.release() : nullptr;
}

// A str object for the dict holding exactly `arg`'s text: the argument itself
// when it is a plain str, else a new one (a str subclass must not leak in).
Ref dict_str(const StrArg& arg) {
  // An absent argument yields an empty Ref. Callers check arg.object before treating an empty
  // result as a failure.
  if (!arg.object) return {};
  // An exact str is reused as it is, while a str subclass is rebuilt from the converted text.
  if (PyUnicode_CheckExact(arg.object)) return Ref::borrow(arg.object);
  return Ref::steal(new_str(arg.text));
}

} // namespace

bool str_arg(PyObject* o, ArgName a, StrArg& out) {
  // The object is recorded even if the conversion fails.
  out.object = o;
  return to_str(o, a, out.text);
}

bool opt_str_arg(PyObject* o, ArgName a, StrArg& out) {
  std::optional<std::string_view> s;
  if (!to_opt_str(o, a, s)) return false;
  // For None or an omitted argument, the object is null and the text is empty, so dict_str later
  // yields no str.
  out.object = s ? o : nullptr;
  out.text = s.value_or(std::string_view());
  return true;
}

bool EventDicts::init() {
  template_ = make_dict_template();
  origin_ = Ref::steal(PyUnicode_InternFromString("origin"));
  return template_ && origin_;
}

PyObject* EventDicts::of_call(const RecordedCall& done, const CallArgs& c, const CallFacts& facts) const {
  const VirtualKey& key = done.key;
  Ref subject = Ref::steal(key.subject ? new_str(*key.subject) : nullptr);
  Ref group = Ref::steal(key.group ? new_str(*key.group) : nullptr);
  Ref outcome = Ref::steal(facts.outcome ? new_str(*facts.outcome) : nullptr);
  Ref upstream = Ref::steal(facts.upstream_request_id ? new_str(*facts.upstream_request_id) : nullptr);
  Ref provider = dict_str(c.provider), model = dict_str(c.model), vk = dict_str(c.virtual_key),
      route = dict_str(c.route), session = dict_str(c.session_id);
  // Provider, model and virtual key must always produce a str. Every other string may be null only
  // when its source value is absent, so a null for a present value means building the str failed.
  if ((key.subject && !subject) || (key.group && !group) || !provider || !model || !vk ||
      (c.route.object && !route) || (c.session_id.object && !session) || (facts.outcome && !outcome) ||
      (facts.upstream_request_id && !upstream))
    return nullptr;
  return event_dict(template_.get(), origin_.get(), done.record, done.seq,
                    {provider.get(), model.get(), vk.get(), subject.get(), group.get(), route.get(),
                     session.get(), outcome.get(), upstream.get()});
}

PyObject* EventDicts::of_events(const EventLog::View& view) const {
  std::vector<Ref> strs(view.string_count());
  // Each string-table id is turned into a Python str once and then cached in strs, so the same
  // text repeated across records shares one object. kAbsent gives nullptr and counts as success.
  auto str_of = [&](StringTable::Id id, PyObject*& out) {
    out = nullptr;
    if (id == StringTable::kAbsent) return true;
    if (!strs[id]) strs[id] = Ref::steal(new_str(view.str(id)));
    out = strs[id].get();
    return out != nullptr;
  };
  // The list is created at full length and filled slot by slot. If any record fails, the whole
  // list is dropped.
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
    PyObject* d = event_dict(template_.get(), origin_.get(), r, i, e);
    if (!d || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d) < 0) return nullptr; // steals d
  }
  return list.release();
}

} // namespace korvel::py
