#pragma once
// The cloud side of a dart removal: the "kv77.takeout" started and finished events of a game.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_state.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "journal/event.hpp"
#include "journal/journal.hpp"

namespace kv77 {

inline constexpr std::string_view kTakeoutKind = "kv77.takeout";

// Stores the started event of a new removal, inside a game and while no removal is held. The new
// id is held only once its event is stored, so a failed store leaves nothing held.
Status start_takeout(Journal& journal, const std::optional<GameContext>& context,
                     std::optional<std::string>& held_takeout_id, const Clock& clock = system_clock());

// Stores the finished event of the held removal (holding a new id first when none is held) unless
// it is already stored. The held id stays; the caller drops it.
Status finish_takeout(Journal& journal, const std::optional<GameContext>& context,
                      std::optional<std::string>& held_takeout_id, const Clock& clock = system_clock());

// Whether the finished event of this removal is already in the journal (any receipt). Its
// envelope's time stamp differs at every build, so a stored one must never be built again.
Result<bool> takeout_finished_stored(Journal& journal, const GameContext& context, std::string_view takeout_id);

// The finished "kv77.takeout" event of a local "board.empty" event (its dart_id and revision).
Event build_takeout_finished_event(const Event& local_removal, const GameContext& context,
                                   const Clock& clock = system_clock());

}  // namespace kv77
