/*
 * Interns every key once; a failed call keeps the strings already made, and the next call resumes
 * at the first missing key.
 */
#include "binding/names.h"

namespace korvel::py {

const Names* names() {
  static Names table;
  static bool ready = false;
  if (ready) return &table;
#define KORVEL_NAME_INIT(n)                                                                                  \
  if (!table.n && !(table.n = PyUnicode_InternFromString(#n))) return nullptr;
  KORVEL_DICT_KEYS(KORVEL_NAME_INIT)
#undef KORVEL_NAME_INIT
  ready = true;
  return &table;
}

} // namespace korvel::py
