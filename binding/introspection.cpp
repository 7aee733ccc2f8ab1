/*
 * Python module functions that answer from the built-in provider catalog and the chat contract's
 * schema documents, with no gateway or network involved. Each binds its vectorcall arguments, then
 * looks something up by name: a provider slug or alias, or a schema file. An unknown name raises
 * KeyError, and a serialisation failure raises a runtime error. The two descriptor functions share
 * descriptor_arg for binding and lookup, and differ only in which part they serialise to JSON
 * text.
 */
#include "binding/introspection.h"

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/names.h"
#include "binding/ref.h"
#include "binding/values.h"
#include "core/schema/schema_documents.h"
#include "providers/handles/catalog.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel::py {

namespace {

// Binds the single `provider` argument of the descriptor functions and looks
// the descriptor up; nullopt with a Python error set on failure.
std::optional<ProviderDescriptorV1> descriptor_arg(const char* function, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  // Not static, unlike the other functions' Params, because the function name in error messages is
  // whichever caller this is.
  const Params<1> p{function, {"provider"}, 1};
  Bound<1> a;
  std::string_view provider;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider)) return std::nullopt;
  auto descriptor = catalog::provider_descriptor(provider);
  // The empty optional is still returned, so the caller's single nullopt check covers both a bind
  // failure and an unknown provider.
  if (!descriptor) raise(ErrorKind::key, "unknown provider: " + std::string(provider));
  return descriptor;
}

} // namespace

PyObject* provider_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> p{"provider_spec", {"provider", "model"}, 1};
  Bound<2> a;
  std::string_view provider;
  std::optional<std::string_view> model;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), provider) ||
      !to_opt_str(a[1], arg(p, 1), model))
    return nullptr;
  const catalog::OpenAiCompatProviderSpec* spec = catalog::resolve_openai_compat_provider(provider);
  if (!spec) return raise(ErrorKind::key, "unknown provider: " + std::string(provider));
  // Without a model the provider's default base URL is used; with one, the catalog may give a
  // model-specific URL.
  std::string_view base_url = model ? catalog::base_url_for_model(*spec, *model) : spec->base_url;

  const Names* n = names();
  if (!n) return nullptr;
  Ref aliases = Ref::steal(PyList_New(static_cast<Py_ssize_t>(spec->aliases.size())));
  if (!aliases) return nullptr;
  for (std::size_t i = 0; i < spec->aliases.size(); ++i) {
    PyObject* alias = new_str(spec->aliases[i]);
    if (!alias) return nullptr;
    // If a later alias fails, the partly filled list is released by `aliases` when the function
    // returns early.
    PyList_SetItem(aliases.get(), static_cast<Py_ssize_t>(i), alias); // steals `alias`
  }
  Ref dict = Ref::steal(PyDict_New());
  // Each value goes to put as a new reference, which is why `aliases` is released into the call
  // rather than borrowed.
  if (!dict || !put(dict.get(), n->slug, new_str(spec->slug)) ||
      !put(dict.get(), n->aliases, aliases.release()) || !put(dict.get(), n->base_url, new_str(base_url)))
    return nullptr;
  return dict.release();
}

PyObject* provider_descriptor_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto descriptor = descriptor_arg("provider_descriptor_json", args, nargs, kwnames);
  if (!descriptor) return nullptr;
  auto text = catalog::descriptor_json(*descriptor);
  if (!text) return raise(ErrorKind::runtime, "serialize provider descriptor: " + text.error());
  return new_str(*text);
}

PyObject* provider_models_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto descriptor = descriptor_arg("provider_models_json", args, nargs, kwnames);
  if (!descriptor) return nullptr;
  auto text = catalog::models_json(descriptor->models);
  if (!text) return raise(ErrorKind::runtime, "serialize provider models: " + text.error());
  return new_str(*text);
}

PyObject* chat_contract_schema_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> p{"chat_contract_schema_json", {"name"}, 1};
  Bound<1> a;
  std::string_view name;
  if (!bind(p, args, nargs, kwnames, a) || !to_str(a[0], arg(p, 0), name)) return nullptr;
  // A name given with its suffix is used as it stands (even the bare suffix).
  constexpr std::string_view kSuffix = ".schema.json";
  // For example, "chat_request" looks up "chat_request.schema.json", while
  // "chat_request.schema.json" is looked up unchanged.
  std::string file = name.ends_with(kSuffix) ? std::string(name) : std::string(name) + std::string(kSuffix);
  auto documents = chat::contract_schema_documents();
  auto it = documents.find(file);
  // The KeyError names the argument as given, not the suffixed file name.
  if (it == documents.end())
    return raise(ErrorKind::key, "unknown chat contract schema: " + std::string(name));
  return new_str(it->second);
}

} // namespace korvel::py
