#include "binding/json_values.h"

#include "binding/errors.h"
#include "binding/ref.h"
#include "binding/values.h"
#include "core/json/json_doc.h"
#include "core/string_hash.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace korvel::py {

namespace {

using simdjson::dom::element_type;

// Keys up to this long are cached; a bounded number of them, so a document
// with endless distinct keys cannot grow the cache without limit.
constexpr std::size_t kMaxCachedKey = 40;
constexpr std::size_t kMaxCachedKeys = 512;

PyObject* key_object(std::string_view key) {
  if (key.size() > kMaxCachedKey) return new_str(key);
  // Per thread, and only touched with the GIL held; the references are
  // deliberately never released (interpreter lifetime, a few KiB).
  thread_local std::unordered_map<std::string, PyObject*, StringHash, std::equal_to<>> cache;
  if (auto it = cache.find(key); it != cache.end()) {
    Py_INCREF(it->second);
    return it->second;
  }
  PyObject* s = new_str(key);
  if (!s || cache.size() >= kMaxCachedKeys) return s;
  cache.emplace(std::string(key), s);
  Py_INCREF(s);
  return s;
}

} // namespace

PyObject* python_value(simdjson::dom::element v) {
  switch (v.type()) {
  case element_type::OBJECT: {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // Nesting is capped by the parser, so this recursion is bounded.
    simdjson::dom::object object;
    if (v.get_object().get(object) != simdjson::SUCCESS) break;
    for (auto field : object) {
      Ref key = Ref::steal(key_object(field.key));
      if (!key || !put(d.get(), key.get(), python_value(field.value))) return nullptr;
    }
    return d.release();
  }
  case element_type::ARRAY: {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    simdjson::dom::array array;
    if (v.get_array().get(array) != simdjson::SUCCESS) break;
    for (simdjson::dom::element item : array) {
      Ref value = Ref::steal(python_value(item));
      if (!value || PyList_Append(list.get(), value.get()) < 0) return nullptr;
    }
    return list.release();
  }
  case element_type::STRING:
    return new_str(v.get_string().value_unsafe());
  case element_type::INT64:
    return PyLong_FromLongLong(v.get_int64().value_unsafe());
  case element_type::UINT64:
    return PyLong_FromUnsignedLongLong(v.get_uint64().value_unsafe());
  case element_type::DOUBLE:
    return PyFloat_FromDouble(v.get_double().value_unsafe());
  case element_type::BOOL:
    return new_bool(v.get_bool().value_unsafe());
  case element_type::NULL_VALUE:
    return new_none();
  default:
    break;
  }
  return raise(ErrorKind::value, "unsupported JSON value");
}

PyObject* python_value_of_json(std::string_view json_text) {
  // Building the objects may run a collection, and a finaliser may parse
  // JSON on this thread meanwhile: a nested call gets a parser of its own.
  thread_local json::Parser outer;
  thread_local int depth = 0;
  std::unique_ptr<json::Parser> nested;
  json::Parser* parser = &outer;
  if (depth > 0) {
    nested = std::make_unique<json::Parser>();
    parser = nested.get();
  }
  auto doc = parser->parse(json_text);
  if (!doc) return raise(ErrorKind::value, "not valid JSON: " + doc.error());
  ++depth;
  PyObject* value = python_value(*doc);
  --depth;
  return value;
}

PyObject* json_text_of(PyObject* value) {
  Ref json_module = Ref::steal(PyImport_ImportModule("json"));
  return json_module ? PyObject_CallMethod(json_module.get(), "dumps", "O", value) : nullptr;
}

} // namespace korvel::py
