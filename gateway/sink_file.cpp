#include "gateway/sink_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace korvel {

int append_sink_line(const std::string& path, std::string_view line) noexcept {
  // open() would stop at an embedded NUL and write to another file.
  if (path.find('\0') != std::string::npos) return EINVAL;
  int fd;
  do
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int error = 0;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    // A short write only happens when the disk fills or a signal lands
    // mid-write; finishing the line beats leaving it cut off.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A cut-off line is ended where it stops, when that still fits, so that
  // the next writer's line starts a line of its own.
  if (error != 0 && left < line.size()) {
    ssize_t n;
    do
      n = ::write(fd, "\n", 1);
    while (n < 0 && errno == EINTR);
  }
  // Some file systems report a full disk or a lost device only at close.
  if (::close(fd) < 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

} // namespace korvel
