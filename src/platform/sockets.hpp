#pragma once
// What a connection's socket still holds for sending (Linux: ioctl SIOCOUTQ), and its closing.
#include <cstddef>

namespace kv77 {

// Bytes written to a TCP socket that its peer has not acknowledged yet (sent or still queued);
// 0 when the system cannot tell.
std::size_t unacknowledged_bytes(int socket);

// Closes a socket; 0 on success, else -1 as close does.
int close_socket(int socket);

}  // namespace kv77
