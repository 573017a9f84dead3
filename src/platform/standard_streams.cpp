#include "platform/standard_streams.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace kv77 {

Status fill_closed_input_and_error_streams() {
  constexpr const char* kNullDevice = "/dev/null";
  for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, which may be a lower closed one (standard output):
    // the device is moved to `fd` and that descriptor freed again.
    const int null_fd = ::open(kNullDevice, O_RDWR | O_NOCTTY);
    if (null_fd < 0) return fail(file_error(errno, "Standardkanal kann nicht ersetzt werden", kNullDevice));
    if (null_fd != fd) {
      const bool moved = ::dup2(null_fd, fd) == fd;
      const int err = errno;
      ::close(null_fd);
      if (!moved) return fail(file_error(err, "Standardkanal kann nicht ersetzt werden", kNullDevice));
    }
  }
  return {};
}

}  // namespace kv77
