/*
 * Simulates a camera-based dart-board detection service. handle() dispatches a JSON request on its
 * "command" string, and every command works on one shared Board state: config, cameras, darts,
 * round, removal phase, snapshot folder and calibration flags. Darts come from apply() or
 * autoplay_step(), and poll() turns each pending change into a detection result. poll() also steps
 * through a three-poll removal that ends the round and replays any changes held back during it.
 * Calibration needs a successful snapshot() first, which draws and writes three PNG pictures;
 * calibrate() then marks cameras, and calibration_result() derives matrices from the same
 * camera_view used for drawing.
 */
#include "sim_board.hpp"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <system_error>

namespace kv77sim {
namespace {

// Autoplay throws at most one dart per interval, and starting a removal after the third dart also
// waits one interval.
constexpr auto kAutoplayInterval = std::chrono::milliseconds(1500);
// Upper bounds for configured picture sizes; a larger value falls back to the default, so a width
// of 5000 is reported as 640.
constexpr std::size_t kMaxWidth = 4096;
constexpr std::size_t kMaxHeight = 3072;

Json ok_reply() { return Json{{"ok", true}}; }
Json error_reply(const std::string& code) { return Json{{"error", code}}; }

// Rounds to `decimals` places so that the JSON text shows no binary noise (23.2, not 23.200000000000003).
double round_to(double value, int decimals) {
  // Example: value 23.17 with decimals 1 gives scale 10, round(231.7) = 232, and 232 / 10 = 23.2.
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Floats fail this check even when whole, so a width of 640.0 falls back to the default.
bool is_int(const Json& v) { return v.is_number_integer(); }

}  // namespace

Board::Board(bool autoplay) : autoplay_(autoplay) {}

// A non-object request is INVALID_REQUEST; a missing or non-string command gets the same
// UNKNOWN_COMMAND reply as an unrecognised one.
Json Board::handle(const Json& request) {
  if (!request.is_object()) return error_reply("INVALID_REQUEST");
  const auto it = request.find("command");
  if (it == request.end() || !it->is_string()) return error_reply("UNKNOWN_COMMAND");
  const std::string& command = it->get_ref<const std::string&>();
  if (command == "start") return start(request, false);
  if (command == "preview_start") return start(request, true);
  if (command == "stop") return stop(request);
  if (command == "restart") return restart();
  if (command == "status") return status();
  if (command == "poll") return poll();
  if (command == "media_frames") return media_frames();
  if (command == "quick_snapshot") return snapshot(request, true);
  if (command == "calibration_snapshot") return snapshot(request, false);
  if (command == "calibrate") return calibrate(request, false);
  if (command == "manual_calibration") return calibrate(request, true);
  if (command == "calibration_result") return calibration_result();
  // This only checks that "config" is an object and changes no state.
  if (command == "calibration_prepare_start") {
    const auto cfg = request.find("config");
    if (cfg == request.end() || !cfg->is_object()) return error_reply("INVALID_CONFIG");
    return ok_reply();
  }
  if (command == "options") return options(request);
  // Accepted and ignored.
  if (command == "surround") return ok_reply();
  return error_reply("UNKNOWN_COMMAND");
}

// ---- runtime ----

Json Board::start(const Json& request, bool setup_only) {
  // A missing or null config starts with an empty object, so every size and fps lookup falls back
  // to its default.
  Json config = Json::object();
  if (const auto it = request.find("config"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) return error_reply("INVALID_CONFIG");
    config = *it;
  }
  // The config is replaced only after validation, so an INVALID_CONFIG reply leaves the previous
  // config and running state untouched.
  config_ = std::move(config);
  running_ = true;
  setup_only_ = setup_only;
  // Resetting the clock makes the first autoplay dart come one full interval after start.
  last_auto_ = Clock::now();
  // A preview start keeps the current darts and round and clears the last result; poll() reports
  // nothing while setup_only_ is set.
  if (setup_only) {
    last_result_ = nullptr;
  } else {
    begin_session();
    last_result_ = result_json("STARTUP_READY", false, false);
  }
  return Json{{"ok", true}, {"running", true}, {"setup_only", setup_only}};
}

// Clearing takeout_phase_ and deferred_ drops any removal in progress and the changes held for it;
// next_estimated_ and deferred_errors_ are kept.
void Board::begin_session() {
  darts_.clear();
  next_id_ = 0;
  round_ = 1;
  event_ = 0;
  changed_ = false;
  takeout_phase_ = 0;
  hand_confirmed_ = false;
  deferred_.clear();
}

Json Board::stop(const Json& request) {
  running_ = false;
  setup_only_ = false;
  hand_confirmed_ = false;
  // Calibration survives only when the flag is exactly JSON true; any other value, or none, drops
  // the snapshot and flags, so calibrate() then fails until a new snapshot.
  const auto keep = request.find("preserve_confirmed_calibration");
  if (keep == request.end() || *keep != true) {
    snapshot_folder_.reset();
    calibrated_ = {};
    calibrated_manually_ = {};
  }
  return Json{{"ok", true}, {"running", false}};
}

Json Board::restart() {
  // Same configuration and dart session: the service keeps its session text over a restart.
  running_ = true;
  last_auto_ = Clock::now();
  return Json{{"ok", true}, {"running", true}, {"setup_only", setup_only_}};
}

// Same as the running-state part of stop(), but calibration is always kept and no reply is built.
void Board::shut_down() {
  running_ = false;
  setup_only_ = false;
  hand_confirmed_ = false;
}

// Example: width 1920 returns 1920; width -5 takes the signed branch and fails v >= 1; width 5000
// exceeds kMaxWidth; the last two return the fallback. Any key other than "width" is capped by
// kMaxHeight.
std::size_t Board::config_size(const char* key, std::size_t fallback) const {
  const auto it = config_.find(key);
  if (it == config_.end() || !is_int(*it)) return fallback;
  const auto limit = std::string(key) == "width" ? kMaxWidth : kMaxHeight;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v >= 1 && v <= limit ? static_cast<std::size_t>(v) : fallback;
  }
  const auto v = it->get<std::int64_t>();
  return v >= 1 && static_cast<std::uint64_t>(v) <= limit ? static_cast<std::size_t>(v) : fallback;
}

// Every live field is gated on running_, so a stopped board reports closed cameras and a null
// frame age. The reported fps comes from the config, not from the camera's own pacing fps.
Json Board::camera_json(std::size_t index) const {
  const CameraState& cam = cameras_[index];
  const auto fps_it = config_.find("fps");
  const double fps = fps_it != config_.end() && fps_it->is_number() ? fps_it->get<double>() : 30.0;
  const bool delivering = running_ && cam.opened && cam.running;
  Json out{
      {"opened", running_ && cam.opened},
      {"running", running_ && cam.running},
      {"frame_age_ms", running_ ? cam.frame_age_ms : Json(nullptr)},
      {"reported_width", config_size("width", 640)},
      {"reported_height", config_size("height", 480)},
      {"requested_fps", fps},
      {"actual_fps", delivering ? fps : 0.0},
      {"recent_fps", delivering ? fps : 0.0},
      {"frames", cam.frame_number},
      {"format_matches_requested", true},
      {"reconnecting", false},
      {"codec", "MJPG"},
  };
  return out;
}

// setup_only is reported only while running; round reports are enabled only when report_folder is
// a string.
Json Board::status() const {
  Json cameras = Json::array();
  for (std::size_t i = 0; i < cameras_.size(); ++i) cameras.push_back(camera_json(i));
  const auto folder = config_.find("report_folder");
  const bool reports = folder != config_.end() && folder->is_string();
  return Json{
      {"running", running_},
      {"setup_only", running_ && setup_only_},
      {"startup_pending", false},
      {"reset_pending", false},
      {"hand_confirmed", hand_confirmed_},
      {"cameras", std::move(cameras)},
      {"last_result", last_result_},
      {"round_reports", Json{{"enabled", reports}, {"folder", reports ? *folder : Json(nullptr)}}},
      {"perf", Json{{"polls", polls_}, {"detections", detections_}}},
  };
}

// Every key except "command" is copied into config_ unchecked, overwriting earlier values; sizes
// and fps take effect at their next lookup.
Json Board::options(const Json& request) {
  for (const auto& [key, value] : request.items()) {
    if (key != "command") config_[key] = value;
  }
  return ok_reply();
}

// ---- darts and removals ----

Json Board::dart_json(const Dart& dart) const {
  return Json{
      {"id", dart.id},
      {"event", dart.event},
      {"round", dart.round},
      {"field", Json{{"selected_field", dart.field}, {"nominal_field", dart.field}}},
      {"board_xy_nominal_mm", Json::array({dart.x, dart.y})},
      {"estimated", dart.estimated},
  };
}

// Each call draws new random values, so two results never share timing by design. The total is
// summed from the rounded parts, for example 3.4 + 12.7 = 16.1.
Json Board::timing_json() {
  std::uniform_real_distribution<double> capture(2.0, 6.0);
  std::uniform_real_distribution<double> detect(8.0, 20.0);
  const double c = round_to(capture(random_), 1);
  const double d = round_to(detect(random_), 1);
  return Json{{"capture_ms", c}, {"detect_ms", d}, {"total_ms", round_to(c + d, 1)}};
}

// Entries are listed only when with_darts is set, and the round is whatever round_ holds when the
// result is built.
Json Board::result_json(const std::string& status, bool with_darts, bool takeout) {
  Json entries = Json::array();
  if (with_darts) {
    for (const Dart& d : darts_) entries.push_back(dart_json(d));
  }
  return Json{
      {"status", status},
      {"reason", nullptr},
      {"round", round_},
      {"entries", std::move(entries)},
      {"engine_flags", Json{{"takeout", takeout}}},
      {"runtime_timing", timing_json()},
  };
}

// While a removal runs (phase 1 to 3), the change is held and an empty string returned; its error,
// if any, appears later through take_deferred_errors().
std::string Board::apply(const BoardChange& change) {
  if (takeout_phase_ > 0) {
    // A removal is under way: the change waits until the board is empty again.
    deferred_.push_back(change);
    return {};
  }
  return apply_now(change);
}

// Only a correction can fail. Example: index 3 with 2 darts on the board returns "no dart at index
// 3 (2 on the board)". An Estimated change marks only the next thrown dart.
std::string Board::apply_now(const BoardChange& change) {
  switch (change.kind) {
    case BoardChange::Kind::Throw:
      throw_dart(change.field, change.x, change.y);
      return {};
    case BoardChange::Kind::Estimated:
      next_estimated_ = change.flag;
      return {};
    case BoardChange::Kind::Correct:
      if (change.dart >= darts_.size()) {
        return "no dart at index " + std::to_string(change.dart) + " (" + std::to_string(darts_.size()) +
               " on the board)";
      }
      darts_[change.dart].field = change.field;
      changed_ = true;
      change_status_ = "DART_CORRECTED";
      return {};
    case BoardChange::Kind::Takeout:
      // The next poll() starts the removal sequence.
      takeout_phase_ = 1;
      return {};
  }
  return {};
}

// Ids keep rising across rounds because next_id_ resets only in begin_session(); event_ restarts
// at each finished round.
void Board::throw_dart(Json field, Json x, Json y) {
  Dart dart;
  dart.id = ++next_id_;
  dart.round = round_;
  dart.event = ++event_;
  dart.field = std::move(field);
  dart.x = std::move(x);
  dart.y = std::move(y);
  dart.estimated = next_estimated_;
  next_estimated_ = false;
  darts_.push_back(std::move(dart));
  changed_ = true;
  change_status_ = "DART_DETECTED";
}

// Swapping empties the stored list, so each error is handed out once.
std::vector<std::string> Board::take_deferred_errors() {
  std::vector<std::string> out;
  out.swap(deferred_errors_);
  return out;
}

// at() throws for a bad index, and get<bool>/get<double> throw on a wrong JSON type. The fps set
// here paces media_frames() only.
void Board::set_camera(std::size_t index, const Json& changes) {
  CameraState& cam = cameras_.at(index);
  if (const auto it = changes.find("opened"); it != changes.end()) cam.opened = it->get<bool>();
  if (const auto it = changes.find("running"); it != changes.end()) cam.running = it->get<bool>();
  if (const auto it = changes.find("frame_age_ms"); it != changes.end()) cam.frame_age_ms = *it;
  if (const auto it = changes.find("fps"); it != changes.end()) cam.fps = it->get<double>();
}

void Board::set_autoplay(bool on) {
  autoplay_ = on;
  last_auto_ = Clock::now();
}

void Board::autoplay_step() {
  // Autoplay waits while a change is unreported or a removal runs, so each autoplay dart is
  // reported before the next one.
  if (!autoplay_ || takeout_phase_ > 0 || changed_) return;
  const auto now = Clock::now();
  if (now - last_auto_ < kAutoplayInterval) return;
  last_auto_ = now;
  // With three darts on the board, this step starts a removal instead of throwing.
  if (darts_.size() >= 3) {
    takeout_phase_ = 1;
    return;
  }
  // Aim at the treble 20 with a human spread.
  std::normal_distribution<double> spread_x(0.0, 30.0);
  std::normal_distribution<double> spread_y(103.0, 30.0);
  // Coordinates are rounded before field_at, so the stored position and the scored field agree.
  const double x = round_to(spread_x(random_), 1);
  const double y = round_to(spread_y(random_), 1);
  throw_dart(field_at(x, y), x, y);
}

// Every call is counted. A stopped or setup-only board answers WAIT_NEW_FRAMES without autoplay.
// Removal takes three polls: phase 1 reports DART_REMOVED with the darts still listed, phase 2
// clears them as EMPTY_PENDING, and phase 3 reports EMPTY_RESET and starts the next round.
Json Board::poll() {
  ++polls_;
  Json reply{{"status", "WAIT_NEW_FRAMES"}, {"hand_confirmed", hand_confirmed_}};
  if (!running_ || setup_only_) return reply;
  autoplay_step();
  Json result;
  switch (takeout_phase_) {
    case 1:  // a hand takes the darts: still listed
      hand_confirmed_ = true;
      // Clearing changed_ here means a dart thrown just before the removal is seen only in the
      // DART_REMOVED entries.
      changed_ = false;
      result = result_json("DART_REMOVED", true, true);
      takeout_phase_ = 2;
      break;
    case 2:  // darts gone, the board is checked for being empty
      hand_confirmed_ = false;
      darts_.clear();
      result = result_json("EMPTY_PENDING", false, true);
      takeout_phase_ = 3;
      break;
    case 3: {  // empty board confirmed: the round is finished
      // The result is built before round_ increments, so EMPTY_RESET carries the number of the
      // finished round.
      result = result_json("EMPTY_RESET", false, false);
      ++round_;
      event_ = 0;
      takeout_phase_ = 0;
      std::vector<BoardChange> held;
      held.swap(deferred_);
      // Held changes go through apply(), not apply_now(): a held Takeout sets phase 1 again, and
      // the changes after it are held once more until that removal ends.
      for (const BoardChange& change : held) {
        if (auto err = apply(change); !err.empty()) deferred_errors_.push_back(change.source + ": " + err);
      }
      break;
    }
    default:
      // With nothing new, no detection is counted and last_result_ is kept.
      if (!changed_) return reply;
      changed_ = false;
      result = result_json(change_status_, true, false);
      break;
  }
  ++detections_;
  last_result_ = result;
  return Json{{"status", "DETECTION"}, {"hand_confirmed", hand_confirmed_}, {"result", std::move(result)}};
}

// Timestamps are seconds since loaded_at_. A frame is due when fps <= 0, no frame has been made
// yet, or 1/fps seconds have passed (at 30 fps about 33.3 ms). Stopped cameras keep their last
// number and timestamp but are still listed.
Json Board::media_frames() {
  const double now_s =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loaded_at_).count()) /
      1000.0;
  Json out = Json::array();
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    CameraState& cam = cameras_[i];
    const auto now = Clock::now();
    const bool due = cam.fps <= 0.0 || !cam.last_frame_at ||
                     std::chrono::duration<double>(now - *cam.last_frame_at).count() >= 1.0 / cam.fps;
    if (running_ && cam.opened && cam.running && due) {
      ++cam.frame_number;
      cam.frame_timestamp = now_s;
      cam.last_frame_at = now;
    }
    out.push_back(Json{{"camera", i}, {"number", cam.frame_number}, {"timestamp", cam.frame_timestamp}});
  }
  return out;
}

PictureState Board::picture_state(std::size_t camera) const {
  PictureState state;
  // An out-of-range camera yields a default state. Darts without numeric coordinates are left out,
  // and sizes fall back to 0 here rather than 640 and 480.
  if (camera >= cameras_.size()) return state;
  state.camera_opened = cameras_[camera].opened;
  state.newest_frame = cameras_[camera].frame_number;
  for (const Dart& d : darts_) {
    if (d.x.is_number() && d.y.is_number()) state.darts.push_back({d.x.get<double>(), d.y.get<double>()});
  }
  state.width = config_size("width", 0);
  state.height = config_size("height", 0);
  return state;
}

// ---- calibration ----

bool Board::cameras_ready() const {
  // Every camera must be opened, running and have a numeric frame age from 0 to 500 ms; with no
  // cameras this returns true.
  for (const CameraState& cam : cameras_) {
    if (!cam.opened || !cam.running || !cam.frame_age_ms.is_number()) return false;
    const double age = cam.frame_age_ms.get<double>();
    if (age < 0.0 || age > 500.0) return false;
  }
  return true;
}

// Checks run in order: folder, then running and fresh cameras, then directory creation. Each
// picture is written to a .tmp file and renamed, so a target is never half-written, and a failed
// write removes its temp file.
Json Board::snapshot(const Json& request, bool quick) {
  const auto folder_it = request.find("folder");
  if (folder_it == request.end() || !folder_it->is_string()) return error_reply("FOLDER_REQUIRED");
  if (!running_ || !cameras_ready()) return Json{{"status", "WAIT_CAMERA_FRAMES"}};
  const std::filesystem::path folder = folder_it->get<std::string>();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return error_reply("SNAPSHOT_FAILED: " + ec.message());
  const std::size_t w = config_size("width", 640);
  const std::size_t h = config_size("height", 480);
  // Three bytes per pixel; one buffer is redrawn for each camera, and all three pictures use the
  // darts of camera 0's state.
  std::vector<std::uint8_t> pixels(w * h * 3);
  std::vector<DartMark> marks = picture_state(0).darts;
  Json images = Json::array();
  for (unsigned cam = 0; cam < 3; ++cam) {
    draw_board(pixels.data(), w, h, camera_view(cam, w, h, cameras_[cam].frame_number), marks);
    const auto target = folder / ("CAM_" + std::to_string(cam + 1) + ".png");
    auto temp = target;
    temp += ".tmp";
    std::string error;
    if (!write_png(temp.string(), pixels.data(), static_cast<unsigned>(w), static_cast<unsigned>(h), error)) {
      std::filesystem::remove(temp, ec);
      return error_reply("SNAPSHOT_FAILED: " + error);
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) return error_reply("SNAPSHOT_FAILED: " + ec.message());
    images.push_back(target.string());
  }
  // The folder is recorded only after all three pictures succeed; a failure part-way leaves
  // earlier pictures on disk and the previous frozen state. A new snapshot clears all calibration
  // flags.
  snapshot_folder_ = folder.string();
  snapshot_quick_ = quick;
  calibrated_ = {};
  calibrated_manually_ = {};
  return Json{{"status", "CALIBRATION_FROZEN"}, {"folder", *snapshot_folder_}, {"images", std::move(images)}};
}

Json Board::calibrate(const Json& request, bool manual) {
  if (!snapshot_folder_) return error_reply("CALIBRATION_NOT_FROZEN");
  const auto cam_it = request.find("camera");
  // The camera must be a JSON integer from 0 to 2; the reported error grows with the index, so
  // camera 2 gets 0.35 + 0.10 = 0.45.
  if (cam_it == request.end() || !is_int(*cam_it) || *cam_it < 0 || *cam_it > 2) {
    return error_reply("INVALID_CAMERA");
  }
  const auto cam = cam_it->get<std::size_t>();
  calibrated_[cam] = true;
  calibrated_manually_[cam] = manual;
  return Json{
      {"camera", cam},
      {"calibration",
       Json{{"accepted", true},
            {"rejection", nullptr},
            {"geometry_valid", true},
            {"orientation_required", false},
            {"reprojection_error_px", round_to(0.35 + 0.05 * static_cast<double>(cam), 2)}}},
  };
}

// "automatic" holds only if the snapshot was quick and no camera was calibrated manually;
// "automatic_safe" also needs all three cameras calibrated.
Json Board::calibration_result() const {
  if (!snapshot_folder_) return error_reply("CALIBRATION_NOT_FROZEN");
  const std::size_t w = config_size("width", 640);
  const std::size_t h = config_size("height", 480);
  Json reports = Json::array();
  Json calibrations = Json::array();
  Json models = Json::array();
  bool automatic = snapshot_quick_;
  bool all = true;
  for (unsigned cam = 0; cam < 3; ++cam) {
    automatic = automatic && !calibrated_manually_[cam];
    all = all && calibrated_[cam];
    reports.push_back(Json{
        {"camera", cam},
        {"accepted", calibrated_[cam]},
        {"rejection", calibrated_[cam] ? Json(nullptr) : Json("NOT_CALIBRATED")},
        {"method", calibrated_manually_[cam] ? "manual" : "automatic"},
        {"reprojection_error_px", round_to(0.35 + 0.05 * cam, 2)},
    });
    // Board millimetres to picture pixels, matching the drawn camera view.
    const BoardView v = camera_view(cam, w, h, 0);
    // The matrix scales and rotates board millimetres, flips the y sign and adds the picture
    // centre; at 0 degrees it is [[sx, 0, cx], [0, -sy, cy], [0, 0, 1]].
    const double rad = v.rotation_deg * std::numbers::pi / 180.0;
    const double c = std::cos(rad);
    const double s = std::sin(rad);
    // "+ 0.0" turns a negative zero into zero.
    auto m = [](double x) { return round_to(x, 6) + 0.0; };
    const double sx = v.px_per_mm_x;
    const double sy = v.px_per_mm_y;
    calibrations.push_back(Json::array({Json::array({m(sx * c), m(-sx * s), v.center_x}),
                                        Json::array({m(-sy * s), m(-sy * c), v.center_y}),
                                        Json::array({0.0, 0.0, 1.0})}));
    // Example: width 640 gives focal length 576.0, with the principal point at the picture centre
    // (320, 240 for 640 by 480).
    const double f = round_to(0.9 * static_cast<double>(w), 1);
    models.push_back(Json{
        {"K", Json::array({f, 0.0, static_cast<double>(w) / 2.0, 0.0, f, static_cast<double>(h) / 2.0, 0.0, 0.0, 1.0})},
        {"dist", Json::array({-0.12, 0.03, 0.0, 0.0, 0.0})},
        {"width", w},
        {"height", h},
    });
  }
  return Json{
      {"reports", std::move(reports)},
      {"folder", *snapshot_folder_},
      {"calibrations", std::move(calibrations)},
      {"lens_pipeline", "OPENCV_LENS_HOMOGRAPHY_V1"},
      {"camera_models", std::move(models)},
      {"automatic", automatic},
      {"automatic_safe", automatic && all},
  };
}

}  // namespace kv77sim
