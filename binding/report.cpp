/*
 * Implements fold_usage_jsonl. It accepts str or bytes and resolves the dimension name, then folds
 * the lines without holding the GIL. It packs the rows JSON, the event count and the malformed
 * line numbers into a 3-tuple.
 */
#include "binding/report.h"

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "binding/values.h"
#include "gateway/usage_report.h"

#include <new>
#include <string_view>

namespace korvel::py {

PyObject* fold_usage_jsonl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<3> p{"fold_usage_jsonl", {"data", "dimension", "cap"}, 2};
  Bound<3> a;
  std::string_view dimension;
  std::optional<std::uint64_t> cap;
  if (!bind(p, args, nargs, kwnames, a)) return nullptr;
  std::string_view text;
  // Bytes are read as they stand, with no decoding; str goes through to_str, and any other type is
  // refused here with its own TypeError.
  if (PyBytes_Check(a[0])) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(a[0], &data, &size) < 0) return nullptr;
    text = std::string_view(data, static_cast<std::size_t>(size));
  } else if (!PyUnicode_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "fold_usage_jsonl() argument 'data' must be str or bytes");
    return nullptr;
  } else if (!to_str(a[0], arg(p, 0), text)) {
    return nullptr;
  }
  if (!to_str(a[1], arg(p, 1), dimension) || !to_opt_u64(a[2], arg(p, 2), cap)) return nullptr;
  auto dim = dimension_named(dimension);
  if (!dim) return raise(ErrorKind::value, dim.error());

  UsageFold fold;
  bool out_of_memory = false;
  // `data` is immutable and referenced by the caller for the whole call.
  Py_BEGIN_ALLOW_THREADS try {
    // An absent cap falls back to the aggregator's default cap. bad_alloc is only flagged here,
    // because raising MemoryError needs the GIL back.
    fold = fold_usage_lines(text, *dim, cap ? static_cast<std::size_t>(*cap) : UsageAggregator::kDefaultCap);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS if (out_of_memory) return PyErr_NoMemory();

  Ref malformed = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fold.malformed.size())));
  if (!malformed) return nullptr;
  for (std::size_t i = 0; i < fold.malformed.size(); ++i) {
    PyObject* n = new_int(fold.malformed[i]);
    // PyList_SetItem takes n even when it fails; returning early lets the Ref free the partly
    // filled list.
    if (!n || PyList_SetItem(malformed.get(), static_cast<Py_ssize_t>(i), n) < 0) return nullptr; // steals n
  }
  Ref rows = Ref::steal(new_str(fold.rows_json));
  Ref events = Ref::steal(new_int(fold.events));
  if (!rows || !events) return nullptr;
  return PyTuple_Pack(3, rows.get(), events.get(), malformed.get());
}

} // namespace korvel::py
