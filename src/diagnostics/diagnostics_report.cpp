/*
 * Assembles the diagnostics JSON from the runtime's status reply, the runtime configuration and
 * the cloud object. The small accessors return null, false, the empty text or a fallback when a
 * value is missing or has the wrong type, so nothing here can fail. camera_entry combines a
 * camera's status entry with the device binding at the same index, copies numbers and flags,
 * sanitizes its texts and derives a German state text by checking conditions in a fixed order.
 * add_dispatcher_keys runs afterwards and adds round reports, load figures, recognition timing and
 * remote commands to the finished report.
 */
#include "diagnostics/diagnostics_report.hpp"

#include <array>

#include "diagnostics/text_sanitizers.hpp"

namespace kv77 {

namespace {

// The member of an object, or null when the value is no object or has no such key.
Json member(const Json& obj, const char* key) {
  // Returns a copy, null for a non-object, so member calls can be chained on missing values.
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Only a JSON boolean true counts; a string "true" or the number 1 gives false.
bool is_true(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A text member, the empty text when it is missing or no text.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_or(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

// These members are copied only when they hold a number, so a missing one is absent from the
// entry, not null.
constexpr std::array<const char*, 15> kNumberKeys{
    "reported_width", "reported_height", "requested_fps",  "reported_fps",     "actual_fps",
    "recent_fps",     "frame_age_ms",    "read_failures",  "corrupt_frames",   "truncated_frames",
    "padded_frames",  "open_ms",         "first_frame_ms", "reconnects",       "frames"};
constexpr std::array<const char*, 5> kFlagKeys{"opened", "running", "format_matches_requested", "direct_graph",
                                                "reconnecting"};

// The first matching condition wins. Example: engine and camera running, frame age 120 ms, not
// reconnecting, format matching, 30 fps requested and 22 recent: 22 < 0.8 × 30 = 24, so "Bildrate
// unter Soll". A missing frame age reads as -1 and gives "Kein aktuelles Bild", and that check
// comes before the one for reconnecting.
const char* camera_state(bool engine_running, const Json& cam) {
  const double age = number_or(cam, "frame_age_ms", -1.0);
  const double recent = number_or(cam, "recent_fps", 0.0);
  const double requested = number_or(cam, "requested_fps", 0.0);
  if (!engine_running) return "Gestoppt";
  if (!is_true(cam, "running") || age > 500.0 || age < 0.0) return "Kein aktuelles Bild";
  if (is_true(cam, "reconnecting")) return "Verbindet neu";
  if (!is_true(cam, "format_matches_requested")) return "Aufnahmeformat abweichend";
  if (requested > 0.0 && recent < 0.8 * requested) return "Bildrate unter Soll";
  return "Kamera aktiv";
}

Json camera_entry(std::size_t i, const Json& status_reply, const Json& runtime_config) {
  const Json cameras = member(status_reply, "cameras");
  // An index past the end of the array yields a null camera: numbers are omitted, flags are false
  // and the state comes from that null.
  const Json cam = cameras.is_array() && i < cameras.size() ? cameras[i] : Json(nullptr);
  const Json bindings = member(runtime_config, "device_bindings");
  const Json binding = bindings.is_array() && i < bindings.size() ? bindings[i] : Json(nullptr);
  const bool engine_running = is_true(status_reply, "running");

  Json out = Json::object();
  // Cameras are numbered from 1 in the report.
  out["camera"] = i + 1;
  out["usb_device"] = describe_usb_device(binding.is_string() ? binding.get<std::string>() : std::string());
  for (const char* key : kNumberKeys) {
    const Json value = member(cam, key);
    if (value.is_number()) out[key] = value;
  }
  // Flags are always present, as false when they are missing or not booleans.
  for (const char* key : kFlagKeys) out[key] = is_true(cam, key);
  out["codec"] = sanitize_name_text(text_of(cam, "codec"), 60);
  out["backend"] = sanitize_name_text(text_of(cam, "backend"), 60);
  out["direct_fallback"] = sanitize_format_text(text_of(cam, "direct_fallback"), 240);
  out["format_before_retry"] = sanitize_format_text(text_of(cam, "format_before_retry"), 240);
  out["exposure_lock"] = sanitize_setting_text(text_of(cam, "exposure_lock"), 120);
  const std::string state = camera_state(engine_running, cam);
  out["healthy"] = state == "Kamera aktiv";
  const double age = number_or(cam, "frame_age_ms", -1.0);
  // Looser than "healthy": a frame age up to 1000 ms is enough, and format and frame rate are
  // ignored. Example: an age of 700 ms gives the state "Kein aktuelles Bild" but delivering true.
  out["delivering"] =
      engine_running && is_true(cam, "running") && !is_true(cam, "reconnecting") && age >= 0.0 && age <= 1000.0;
  out["state"] = state;
  return out;
}

// Upper-case only; describe_usb_device upper-cases the text before searching.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::int64_t unix_seconds(const Clock& clock) {
  const std::int64_t ms = clock.unix_millis();
  // A clock value at or below zero becomes 0. Otherwise the division truncates, so 1,234,567 ms
  // gives 1234 s.
  return ms <= 0 ? 0 : ms / 1000;
}

}  // namespace

std::optional<std::string> find_usb_id(std::string_view upper, std::string_view tag) {
  const auto at = upper.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + tag.size();
  // Fewer than four characters left after the tag means no id.
  if (upper.size() - start < 4) return std::nullopt;
  const std::string_view id = upper.substr(start, 4);
  for (const char c : id) {
    if (!hex_digit(c)) return std::nullopt;
  }
  return std::string(id);
}

std::string describe_usb_device(std::string_view binding) {
  std::string upper(binding);
  // Only ASCII letters are changed, so the "vid_" and "pid_" tags and their hex digits are found
  // in any case.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto vid = find_usb_id(upper, "VID_");
  const auto pid = find_usb_id(upper, "PID_");
  // Both ids are required. Example: "usb\vid_12ab&pid_34cd" gives "USB 12AB:34CD".
  if (vid && pid) return "USB " + *vid + ":" + *pid;
  return std::string(kUsbUnknown);
}

Json build_camera_diagnostics(std::size_t first, std::size_t end, const Json& status_reply,
                              const Json& runtime_config) {
  Json out = Json::array();
  // Produces one entry per index whatever the reply holds, so (0, 3) always gives three cameras.
  for (std::size_t i = first; i < end; ++i) out.push_back(camera_entry(i, status_reply, runtime_config));
  return out;
}

Json build_diagnostics_report(const Json& status_reply, const Json& runtime_config, const Json& cloud_object,
                              const Clock& clock) {
  const Json last_result = member(status_reply, "last_result");
  const Json status_text = member(last_result, "status");
  const Json entries = member(last_result, "entries");

  Json report = Json::object();
  report["schema"] = 1;
  report["captured_at_unix_seconds"] = unix_seconds(clock);
  report["app_version"] = std::string(kDiagnosticsAppVersion);
  report["engine_running"] = is_true(status_reply, "running");
  // A status that is not text is reported as "UNKNOWN".
  report["engine_status"] = status_text.is_string() ? status_text.get<std::string>() : std::string("UNKNOWN");
  report["engine_reason"] = sanitize_reason_code(text_of(last_result, "reason"), 60);
  // The number of elements in "entries", 0 when it is not an array.
  report["darts_detected"] = entries.is_array() ? entries.size() : std::size_t{0};
  report["cameras"] = build_camera_diagnostics(0, 3, status_reply, runtime_config);
  report["cloud"] = Json{{"authenticated", is_true(cloud_object, "authenticated")},
                         {"connected", is_true(cloud_object, "connected")},
                         {"game_connected", is_true(cloud_object, "game_connected")}};
  // Copied as they are, or null when the cloud object lacks them.
  report["transport_timing"] = member(cloud_object, "transport");
  report["media"] = member(cloud_object, "media");
  // The requested values are copied unchecked, null included.
  report["capture_requested"] = Json{{"fps", member(runtime_config, "fps")},
                                     {"height", member(runtime_config, "height")},
                                     {"width", member(runtime_config, "width")}};
  report["usb_note"] = std::string(kUsbNote);
  return report;
}

void add_dispatcher_keys(Json& report, const Json& status_reply, DiagnosticsExtras extras) {
  report["round_reports"] = member(status_reply, "round_reports");
  // A null or non-object CPU report becomes an empty object, so "engine" always has a place to go.
  Json load = extras.cpu_load.is_object() ? std::move(extras.cpu_load) : Json::object();
  load["engine"] = member(status_reply, "perf");
  if (extras.ui_cpu.is_number()) load["ui_percent_of_one_core"] = extras.ui_cpu.get<double>();
  report["load"] = std::move(load);
  // Null when there is no last detection or it has no "runtime_timing".
  report["recognition_timing"] = member(extras.last_detection, "runtime_timing");
  report["remote_commands"] = std::move(extras.remote_commands);
}

}  // namespace kv77
