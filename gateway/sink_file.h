// sink_file: appending one usage-event line to a gateway's sink file.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Appends `line` (which ends in its line feed) to the file at `path`: opened
// for appending and created when missing (mode 0666 before the umask),
// written with a single write() and closed again. One write on an O_APPEND
// file keeps lines from separate gateways or processes sharing the path from
// interleaving. Returns 0, or the errno of the failure (no such directory,
// no permission, a full disk; EINVAL for a path holding a NUL byte): the
// caller reports it, but metering never fails on its sink. A line cut off
// by a full disk is ended with a line feed when that still fits.
int append_sink_line(const std::string& path, std::string_view line) noexcept;

} // namespace korvel
