/*
 * Builds the Python dict of a parsed usage record, with its keys taken from names().
 */
#include "binding/values.h"

#include "binding/names.h"
#include "binding/ref.h"

namespace korvel::py {

PyObject* usage_dict(const ParsedUsage& u) {
  const Names* n = names();
  if (!n) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // Stops at the first failed conversion or insert. Each put consumes its value, so on failure `d`
  // releases the half-built dict. Unset optional fields become None.
  if (!put(o, n->tokens_in, new_int(u.tokens_in)) || !put(o, n->tokens_out, new_int(u.tokens_out)) ||
      !put(o, n->cache_creation_tokens, new_int(u.cache_creation_tokens)) ||
      !put(o, n->cache_read_tokens, new_int(u.cache_read_tokens)) ||
      !put(o, n->reasoning_tokens, new_int(u.reasoning_tokens)) ||
      !put(o, n->reasoning_included, new_opt_bool(u.reasoning_included)) ||
      !put(o, n->duration_ms, new_opt_int(u.duration_ms)) ||
      !put(o, n->time_to_first_token_ms, new_opt_int(u.time_to_first_token_ms)))
    return nullptr;
  return d.release();
}

} // namespace korvel::py
