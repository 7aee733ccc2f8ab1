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

} // namespace korvel::py
