#include "cloud/board_command_peers.hpp"

namespace kv77 {

void attach_board_command_peers(TransportPeers& peers, BoardCommandQueue& queue, const Clock& clock) {
  peers.accept_board_command = [&queue, &clock](const Json& message, const std::string& owner,
                                                const std::function<Status(const Json&)>& send) -> Status {
    // The answer goes out before the lock is released, so the main loop cannot pick or finish the
    // command between its intake and its answer.
    std::lock_guard lock(queue.mutex);
    auto answer = accept_board_command(queue.contents, message, owner, clock.unix_millis());
    if (!answer) return {};
    return send(*answer);
  };
  peers.drain_outbox = [&queue](const std::function<Status(const Json&)>& send) -> Status {
    std::lock_guard lock(queue.mutex);
    auto& outbox = queue.contents.outbox;
    while (!outbox.empty()) {
      // A message whose send fails ends the connection and is not put back.
      const Json message = std::move(outbox.front());
      outbox.pop_front();
      if (auto st = send(message); !st) return st;
    }
    return {};
  };
}

}  // namespace kv77
