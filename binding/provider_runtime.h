// provider_runtime: the ProviderRuntime class, the factory of persistent
// typed provider handles.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* provider_runtime_type();

// Test hook `_native._family_provider(family, provider, base_url, api_key,
// timeout_secs=None, stream_idle_timeout_secs=None, max_retries=None,
// headers_json=None)`: a TypedProvider of any family from its raw
// configuration, for the tests of families not yet reachable by name.
// `family` is a word of a family's description in the registry
// (openai_compat, openai_responses, chatgpt_responses, anthropic,
// anthropic_bearer, gemini, gemini_bearer, cohere, ollama).
PyObject* family_provider_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

} // namespace korvel::py
