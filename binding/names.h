// names: interned key strings for the dicts the module builds on hot paths
// (usage dicts, event dicts). Interning them once per process saves a hash
// and an allocation per key per call; like the cached types, they are
// process-wide and never freed.
#pragma once

#include <Python.h>

namespace korvel::py {

// A list clang-format would reflow differently on every pass.
// clang-format off
#define KORVEL_DICT_KEYS(X) \
  X(schema_version) \
  X(request_id) \
  X(occurred_at) \
  X(provider) \
  X(model) \
  X(backend) \
  X(virtual_key_id) \
  X(subject_id) \
  X(group_id) \
  X(route) \
  X(session_id) \
  X(tokens_in) \
  X(tokens_out) \
  X(reasoning_tokens) \
  X(reasoning_included) \
  X(cache_creation_tokens) \
  X(cache_read_tokens) \
  X(usage_completeness) \
  X(attempts) \
  X(outcome) \
  X(upstream_request_id) \
  X(gpu_seconds) \
  X(duration_ms) \
  X(duration_source) \
  X(time_to_first_token_ms) \
  X(time_to_first_token_source) \
  X(slug) \
  X(aliases) \
  X(base_url)
// clang-format on

struct Names {
#define KORVEL_NAME_FIELD(n) PyObject* n;
  KORVEL_DICT_KEYS(KORVEL_NAME_FIELD)
#undef KORVEL_NAME_FIELD
};

// Creates the strings on first call (module initialisation makes that call,
// under the GIL); returns nullptr with an exception set if that fails.
const Names* names();

} // namespace korvel::py
