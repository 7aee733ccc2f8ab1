// gil: taking the GIL from a thread Python did not start (the runtime's
// workers, the transfer thread, a logging report from anywhere).
#pragma once

#include <Python.h>

namespace korvel::py {

// Holds the GIL for its scope. The first use on a foreign thread keeps that
// thread's Python thread state for the thread's lifetime: without it every
// PyGILState_Ensure there would create and destroy a thread state (and its
// frame stack), which is most of the cost of handing one stream item over.
// Check python_alive() first: no thread of ours may take the GIL once
// finalisation has begun.
class GilHold {
public:
  GilHold() : state_(PyGILState_Ensure()) {
    thread_local bool kept = false;
    if (!kept) {
      kept = true;
      (void)PyGILState_Ensure(); // never released: the thread state stays
    }
  }
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

private:
  PyGILState_STATE state_;
};

} // namespace korvel::py
