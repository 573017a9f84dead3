#pragma once
// The diagnostics report: engine, cameras with their German state texts, cloud flags,
// delivery timing, media figures and the requested capture format; the dispatcher's four keys.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace kv77 {

inline constexpr std::string_view kDiagnosticsAppVersion = "0.55.79";
inline constexpr std::string_view kUsbNote =
    "USB-Typ aus Gerätekennung; Bildrate und Fehler werden gemessen. USB-Port-Geschwindigkeit und "
    "Hub-Bandbreite werden nicht ermittelt.";
inline constexpr std::string_view kUsbUnknown = "Gerätetyp nicht gemeldet";

// The report without the dispatcher's keys, from the runtime's "status" reply, the runtime
// configuration in force (null before any start) and the cloud object (its "authenticated",
// "connected", "game_connected", "transport" and "media" are read). Never fails.
Json build_diagnostics_report(const Json& status_reply, const Json& runtime_config, const Json& cloud_object,
                              const Clock& clock = system_clock());

// The CameraDiagnostics of the cameras first .. end-1 (index 0 is camera 1).
Json build_camera_diagnostics(std::size_t first, std::size_t end, const Json& status_reply,
                              const Json& runtime_config);

// "USB VVVV:PPPP" from the first "VID_" and "PID_" tags of a binding text, else
// "Gerätetyp nicht gemeldet".
std::string describe_usb_device(std::string_view binding);

// The four characters after the first occurrence of `tag` in the upper-cased text when they are
// all hexadecimal digits; nothing otherwise (also when a later occurrence would have them).
std::optional<std::string> find_usb_id(std::string_view upper, std::string_view tag);

// What the dispatcher adds to the report.
struct DiagnosticsExtras {
  Json cpu_load = nullptr;              // the CPU load report (kept or new); null when none
  Json ui_cpu = nullptr;                // the request's "ui_cpu"; only a JSON number counts
  Json last_detection = nullptr;        // ServiceState's last detection
  Json remote_commands = Json::array(); // recent_board_commands of the signed-in account
};

// Sets "round_reports", "load" (with "engine" and, for a numeric "ui_cpu",
// "ui_percent_of_one_core"), "recognition_timing" and "remote_commands".
void add_dispatcher_keys(Json& report, const Json& status_reply, DiagnosticsExtras extras);

}  // namespace kv77
