/*
 * Asks Linux how much of a socket's output is still unacknowledged, and closes sockets.
 */
#include "platform/sockets.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kv77 {

std::size_t unacknowledged_bytes(int socket) {
  int bytes = 0;
  if (::ioctl(socket, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

int close_socket(int socket) { return ::close(socket); }

}  // namespace kv77
