// logging_sink: forwards the core's diagnostics to Python's `logging`, with
// the target as the logger name and the named fields in `extra`, so hosts see
// them through their own logging configuration.
#pragma once

namespace korvel::py {

// Installs the forwarding sink (idempotent).
void install_logging_sink();

// Stops forwarding; called at interpreter exit, after which threads of ours
// must not touch Python any more.
void uninstall_logging_sink();

// While one lives on a thread, diagnostics reported on that thread are held
// back and handed to Python when the outermost one ends. Wrap core work that
// holds borrowed state, such as a body parsed with this thread's JSON parser:
// a logging handler runs arbitrary Python code, which may re-enter the module
// and parse another document with the same parser mid-way.
class DeferLogging {
public:
  DeferLogging() noexcept;
  ~DeferLogging();
  DeferLogging(const DeferLogging&) = delete;
  DeferLogging& operator=(const DeferLogging&) = delete;
};

} // namespace korvel::py
