#pragma once
// The board transport's two remote-command peers: the intake of "engine_*" messages, answered
// while the queue's lock is held, and the outbox of results sent on every granted turn.
#include "cloud/board_transport.hpp"
#include "common/clock.hpp"
#include "remote_control/board_command_queue.hpp"

namespace kv77 {

// Fills `accept_board_command` and `drain_outbox` of the peers with the queue. `clock` gives the
// wall clock the intake checks expiry against. The queue and clock must outlive the connection.
void attach_board_command_peers(TransportPeers& peers, BoardCommandQueue& queue, const Clock& clock);

}  // namespace kv77
