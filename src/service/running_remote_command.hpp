#pragma once
// The remote board command the main loop is executing (at most one), with its step state.
#include <cstdint>
#include <filesystem>

#include "common/clock.hpp"
#include "remote_control/board_command_queue.hpp"

namespace kv77 {

struct RunningRemoteCommand {
  BoardCommand command;
  // "calibrations/remote-<requestId>" in the owner's profile; the runtime fills it, nobody creates it.
  std::filesystem::path sample_folder;
  MonoTime deadline{};  // start of the command plus 90 s
  // "start"/"reset": 0 engine not started yet, 1 start sent and waiting until ready.
  // "calibrate": 0 empty-board snapshot pending, 2-4 camera 0-2 next, 5 collect and restart.
  std::uint8_t step = 0;
};

}  // namespace kv77
