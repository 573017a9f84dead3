/*
 * Turns one runtime status reply (JSON) into the pair of board and camera objects that clients ask
 * for. read_status_reply reduces the reply to a Reading, state_text picks the status word from it,
 * and build_board_state assembles both objects. camera_state_entries reads the raw "cameras" array
 * again, so it can report cameras even when the array has the wrong length. SharedBoardStatus
 * keeps the latest pair behind a mutex: one thread replaces it, and others answer "get_state" or
 * "get_cam_state" requests from it.
 */
#include "board_status/board_status.hpp"

#include <cstdint>

namespace kv77 {

namespace {

constexpr std::size_t kCameraCount = 3;
// Inclusive upper bound for a frame to count as fresh: an age of 500 is fresh, 501 is stale.
constexpr std::uint64_t kMaxFreshFrameAgeMs = 500;

// The member `key` of `obj` when `obj` is an object holding it, else nullptr.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool is_true(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool text_is(const Json* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

// A frame is fresh when its age is a number (integer or floating-point) from 0 to 500 ms inclusive.
bool frame_is_fresh(const Json& camera) {
  const Json* age = member(camera, "frame_age_ms");
  if (age == nullptr) return false;
  if (age->is_number_unsigned()) return age->get<std::uint64_t>() <= kMaxFreshFrameAgeMs;
  // Signed ages are checked for sign before the unsigned cast, so a value such as -1 counts as
  // stale.
  if (age->is_number_integer()) {
    const auto v = age->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) <= kMaxFreshFrameAgeMs;
  }
  if (age->is_number_float()) {
    const double v = age->get<double>();
    return v >= 0.0 && v <= static_cast<double>(kMaxFreshFrameAgeMs);  // false for NaN
  }
  return false;
}

// The "cameras" array when it has exactly three elements.
const Json* three_cameras(const Json& reply) {
  const Json* cams = member(reply, "cameras");
  // Any other length yields nullptr, which leaves all_open and all_fresh false, so the board can
  // never be ready with two or four cameras.
  if (cams == nullptr || !cams->is_array() || cams->size() != kCameraCount) return nullptr;
  return cams;
}

// What the state rule and the two objects are built from.
struct Reading {
  bool started = false;
  bool calibration_only = false;
  bool start_pending = false;
  bool reset_pending = false;
  bool hand_confirmed = false;
  bool all_open = false;
  bool all_fresh = false;
  bool rejected = false;
  bool removal = false;
  std::uint64_t dart_count = 0;
  Json phase;         // "last_result"."status" when a text, else null
  Json reason;        // "last_result"."reason" when present, else null
  Json engine_flags;  // "last_result"."engine_flags" when an object, else null

  // Ready means running, every camera running with a fresh frame, calibration not rejected, and
  // none of the three pending flags set.
  bool ready() const {
    return started && all_fresh && !rejected && !calibration_only && !start_pending && !reset_pending;
  }
};

Reading read_status_reply(const Json& reply) {
  Reading r;
  r.started = is_true(reply, "running");
  // The pending flags are read only while running; a stopped board reports them as false even if
  // the reply sets them.
  if (r.started) {
    r.calibration_only = is_true(reply, "setup_only");
    r.start_pending = is_true(reply, "startup_pending");
    r.reset_pending = is_true(reply, "reset_pending");
  }
  r.hand_confirmed = is_true(reply, "hand_confirmed");

  if (const Json* cams = three_cameras(reply)) {
    r.all_open = true;
    r.all_fresh = true;
    for (const Json& cam : *cams) {
      r.all_open = r.all_open && is_true(cam, "opened");
      r.all_fresh = r.all_fresh && is_true(cam, "running") && frame_is_fresh(cam);
    }
  }

  bool takeout_flag = false;
  if (const Json* last = member(reply, "last_result"); last != nullptr && last->is_object()) {
    const Json* status = member(*last, "status");
    // phase keeps only a text status, while reason is copied whatever its type.
    if (status != nullptr && status->is_string()) r.phase = *status;
    if (const Json* reason = member(*last, "reason")) r.reason = *reason;
    if (const Json* entries = member(*last, "entries"); entries != nullptr && entries->is_array())
      r.dart_count = entries->size();
    if (const Json* flags = member(*last, "engine_flags"); flags != nullptr && flags->is_object()) {
      r.engine_flags = *flags;
      takeout_flag = is_true(*flags, "takeout");
    }
    r.rejected = text_is(status, "CALIBRATION_REJECTED");
    r.removal = text_is(status, "EMPTY_PENDING") || text_is(status, "DART_REMOVED");
  }
  // A confirmed hand or the engine's takeout flag marks a removal even when last_result is missing
  // or has another status.
  r.removal = r.removal || r.hand_confirmed || takeout_flag;
  return r;
}

// First match wins; with the local-test flag a ready board stays "Running" through removals.
const char* state_text(const Reading& r, bool local_test) {
  if (!r.started) return "Stopped";
  if (!r.ready()) return "Starting";
  if (local_test) return "Running";
  // Example: three entries under status DART_DETECTED give "Takeout"; two entries with no removal
  // sign give "Throw".
  if (r.dart_count >= 3 || r.removal) return "Takeout";
  return "Throw";
}

}  // namespace

Json camera_state_entries(const Json& status_reply) {
  const Json* cams = member(status_reply, "cameras");
  Json entries = Json::array();
  // Always exactly three entries. Positions missing from a shorter array report false, and extra
  // cameras are ignored, unlike three_cameras, which rejects such arrays.
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    const bool present = cams != nullptr && cams->is_array() && i < cams->size();
    entries.push_back(Json{
        {"id", static_cast<std::uint64_t>(i)},
        {"isOpened", present && is_true((*cams)[i], "opened")},
        {"isRunning", present && is_true((*cams)[i], "running")},
    });
  }
  return entries;
}

BoardStatus build_board_state(const Json& status_reply, bool local_test) {
  const Reading r = read_status_reply(status_reply);
  const bool ready = r.ready();

  Json board = Json::object();
  board["status"] = state_text(r, local_test);
  board["running"] = ready;
  board["nativePhase"] = r.phase;
  board["nativeReason"] = r.reason;
  board["dartCount"] = r.dart_count;
  // Set only when the board is ready, so a removal seen while "Starting" does not show as pending.
  board["takeoutPending"] = ready && r.removal;
  board["handConfirmed"] = r.hand_confirmed;
  board["engineFlags"] = r.engine_flags;
  board["localTest"] = local_test;
  board["calibrating"] = r.calibration_only;
  board["startupPending"] = r.start_pending;
  board["resetPending"] = r.reset_pending;
  board["scoringTransport"] = "board-service-v1";
  board["controlVersion"] = 1;
  board["controlCommands"] = Json::array({"start", "stop", "reset", "calibrate"});

  Json cameras = Json::object();
  cameras["isOpened"] = r.all_open;
  // Requires a started board as well, although all_fresh alone already needs each camera running.
  cameras["isRunning"] = r.started && r.all_fresh;
  cameras["cameras"] = camera_state_entries(status_reply);

  return BoardStatus{std::move(board), std::move(cameras)};
}

std::optional<Json> answer_state_request(const BoardStatus& pair, std::string_view type) {
  if (type == "get_state") return Json{{"type", "state"}, {"data", pair.board_state}};
  if (type == "get_cam_state") return Json{{"type", "cam_state"}, {"data", pair.camera_state}};
  return std::nullopt;
}

void SharedBoardStatus::replace(BoardStatus next) {
  {
    std::lock_guard lock(mutex_);
    // The swap leaves the old pair in `next`, so the lock is held only for the exchange and not
    // for freeing the old JSON.
    std::swap(pair_, next);
  }
  // `next` now holds the old pair and is released here, outside the lock.
}

BoardStatus SharedBoardStatus::copy() const {
  std::lock_guard lock(mutex_);
  return pair_;
}

// The lock is held while the reply is built, so a concurrent replace cannot change the pair
// halfway; an unknown type yields nullopt.
std::optional<Json> SharedBoardStatus::answer(std::string_view type) const {
  std::lock_guard lock(mutex_);
  return answer_state_request(pair_, type);
}

}  // namespace kv77
