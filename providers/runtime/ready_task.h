// ready_task: a task whose value is already known, for functions that
// return a Task but can settle a call before anything asynchronous happens
// (a request refused by validation, say).
#pragma once

#include "providers/runtime/runtime.h"

namespace korvel {

template <class T> Task<T> ready_task(T value) { co_return value; }

} // namespace korvel
