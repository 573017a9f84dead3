#pragma once
// The simulated board behind the runtime handle: start and stop, three cameras, darts,
// removals, calibration snapshots and results, and the self-playing mode.
// Not thread-safe by itself: the library's lock is held around every call.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_images.hpp"

namespace kv77sim {

using Json = nlohmann::json;

// A change to the board ordered through the control folder.
struct BoardChange {
  enum class Kind { Throw, Estimated, Correct, Takeout };
  Kind kind = Kind::Throw;
  Json field;              // Throw, Correct: a text or null
  Json x, y;               // Throw: millimetres as given
  std::size_t dart = 0;    // Correct: index among the darts on the board
  bool flag = false;       // Estimated
  std::string source;      // control file that asked for it, for error reports
};

struct CameraState {
  bool opened = true;
  bool running = true;
  Json frame_age_ms = 33;
  std::uint32_t frame_number = 0;  // newest frame handed out by "media_frames"
  double frame_timestamp = 0.0;    // seconds since the library was loaded
  double fps = 0.0;                 // frames per second "media_frames" hands out; 0: one per call
  std::optional<std::chrono::steady_clock::time_point> last_frame_at;
};

struct Dart {
  std::int64_t id = 0;
  std::int64_t round = 0;
  std::int64_t event = 0;
  Json field;  // text or null
  Json x, y;
  bool estimated = false;
};

// What the picture exports need, copied out under the lock.
struct PictureState {
  bool camera_opened = false;
  std::uint32_t newest_frame = 0;
  std::vector<DartMark> darts;
  std::size_t width = 0;   // configured capture size, 0 when unknown
  std::size_t height = 0;
};

class Board {
 public:
  explicit Board(bool autoplay);

  // Answers one runtime request (the parsed request object).
  Json handle(const Json& request);

  // Applies a change now, or after the removal under way. Returns an error text or "".
  std::string apply(const BoardChange& change);
  // Changes what camera `index` reports; keys absent from `changes` keep their values.
  void set_camera(std::size_t index, const Json& changes);
  void set_autoplay(bool on);

  // Errors of changes that were held back during a removal and failed when applied ("file: reason").
  std::vector<std::string> take_deferred_errors();

  PictureState picture_state(std::size_t camera) const;
  // Called when the last runtime handle is destroyed.
  void shut_down();

 private:
  using Clock = std::chrono::steady_clock;

  Json start(const Json& request, bool setup_only);
  Json stop(const Json& request);
  Json restart();
  Json status() const;
  Json poll();
  Json media_frames();
  Json snapshot(const Json& request, bool quick);
  Json calibrate(const Json& request, bool manual);
  Json calibration_result() const;
  Json options(const Json& request);

  std::string apply_now(const BoardChange& change);
  void throw_dart(Json field, Json x, Json y);
  void autoplay_step();
  bool cameras_ready() const;
  Json camera_json(std::size_t index) const;
  Json dart_json(const Dart& dart) const;
  Json result_json(const std::string& status, bool with_darts, bool takeout);
  Json timing_json();
  void begin_session();
  std::size_t config_size(const char* key, std::size_t fallback) const;

  // Runtime.
  bool running_ = false;
  bool setup_only_ = false;
  Json config_ = Json::object();
  std::array<CameraState, 3> cameras_{};
  Clock::time_point loaded_at_ = Clock::now();

  // Darts and removals.
  std::vector<Dart> darts_;
  std::int64_t next_id_ = 0;
  std::int64_t round_ = 1;
  std::int64_t event_ = 0;
  bool next_estimated_ = false;
  bool changed_ = false;           // the next poll reports a detection
  std::string change_status_;      // result status of that detection
  int takeout_phase_ = 0;          // 0: none; 1..3: removal phase the next poll reports
  bool hand_confirmed_ = false;
  Json last_result_ = nullptr;
  std::vector<BoardChange> deferred_;
  std::vector<std::string> deferred_errors_;
  std::uint64_t polls_ = 0;
  std::uint64_t detections_ = 0;

  // Calibration.
  std::optional<std::string> snapshot_folder_;
  bool snapshot_quick_ = false;
  std::array<bool, 3> calibrated_{};
  std::array<bool, 3> calibrated_manually_{};

  // Self-playing board.
  bool autoplay_ = false;
  Clock::time_point last_auto_ = Clock::now();
  std::mt19937 random_{77};
};

}  // namespace kv77sim
