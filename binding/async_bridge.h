// async_bridge: hands results computed on the runtime's threads to asyncio.
//
// A Completion is created on a Python thread (holding the GIL) together with
// a future of that thread's running event loop. Any thread may later
// complete it, once; the value reaches the future through
// loop.call_soon_threadsafe, never by touching the future from a foreign
// thread, and done-callbacks never run inline on a runtime thread. When
// Python cancels the future, the cancel handler runs (on the loop's thread)
// so the C++ side can drop its work.
//
// While it waits, the future is held by its loop, as the loop holds what its
// own I/O will complete (a far timer whose argument it is, cancelled once
// the future is done), and only weakly by the Completion. So a wait whose
// loop is closed is no longer held by anything the garbage collector cannot
// see: once the host lets go of it, it goes, with whatever its callbacks
// held (a waiting stream iterator, and with it the upstream transfer).
#pragma once

#include "binding/errors.h"
#include "binding/ref.h"
#include "core/result.h"

#include <Python.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvel::py {

using Outcome = Result<std::string, Error>;

// How a successful outcome's text reaches Python: as a str, or, for JSON
// text, as the value json.loads would give, built without a str between.
enum class Shape { text, json };

// The Python value of `outcome`: the result, or the exception instance to
// raise (then `is_error`). nullptr with an exception set on failure.
PyObject* outcome_value(const Outcome& outcome, Shape shape, bool& is_error);

// Called, with the GIL held, once a delivery is settled: on the loop's
// thread with nothing when the future took the outcome, or with the outcome
// itself when the future could not take it — already done (cancelled), or
// never reached because its loop was closed or the future is gone (then on
// the completing thread, or wherever the loop dropped the delivery) — so the
// caller can keep the value instead of losing it.
using Settled = std::function<void(std::optional<Outcome>)>;

class Completion {
public:
  // Creates the future on the running loop; returns nullptr with
  // RuntimeError set when no loop is running in this thread.
  static std::shared_ptr<Completion> create(Shape shape = Shape::text);

  // The future, as a new reference (GIL held); nullptr once completed, so
  // take it before the work can finish.
  PyObject* future() const;

  // Resolves the future from any thread. Only the first completion counts;
  // after interpreter shutdown has begun it is dropped. Runs `settled`
  // once, unless interpreter shutdown has begun.
  void complete(Outcome outcome, Settled settled = nullptr);

  // Installs what to run if Python cancels the future. Set it before the
  // work starts; it runs at most once, on the loop's thread.
  void on_cancel(std::function<void()> handler);

  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

private:
  Completion() = default;
  // Its `self` is (capsule of a weak Completion, the timer holding the future).
  static PyObject* done_callback(PyObject* self, PyObject* future);
  // Marks the completion done and hands over the future's reference, once.
  Ref take();
  // The future, as a new reference, from what `future_` holds (GIL held);
  // nullptr when it is gone.
  PyObject* resolve(const Ref& held) const;

  mutable std::mutex mu_; // guards the fields below; never held while calling Python
  Ref future_; // a weak reference where the future allows one; released, under the GIL, once completed
  bool weak_ = false;
  std::function<void()> cancel_;
  bool completed_ = false;
  Shape shape_ = Shape::text;
};

// False once interpreter finalisation has begun: from then on no thread of
// ours may take the GIL.
bool python_alive() noexcept;
void mark_python_finalizing() noexcept;

} // namespace korvel::py
