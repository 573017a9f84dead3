/*
 * Turns a runtime calibration result into a running board. The native configuration file is
 * written, read back and given the report folder. The runtime is then prepared, stopped and
 * started with it, and only then does it become the account's active configuration.
 */
#include "service/remote_calibration.hpp"

#include "camera_setup/native_config.hpp"
#include "platform/files.hpp"
#include "preferences/active_config.hpp"
#include "service/remote_start_config.hpp"

namespace kv77 {

Status apply_remote_calibration(ServiceState& state, const std::string& account_id, const Json& calibration_result) {
  auto written = build_native_config(state.runtime_config, calibration_result);
  if (!written) return fail(written.error());
  auto text = read_file(*written);
  if (!text) return fail(text.error());
  auto config = parse_json(*text);
  if (!config) return fail(config.error());
  if (!config->is_object()) return fail("Ungültige Konfiguration: " + written->string() + " enthält kein JSON-Objekt");
  // The report folder goes in before the runtime sees the configuration, so the restarted engine
  // and runtime_config both carry it.
  if (auto st = add_report_folder(*config, state.data_folder, account_id); !st) return st;

  if (auto r = state.runtime.call(Json{{"command", "calibration_prepare_start"}, {"config", *config}}); !r) {
    return fail(r.error());
  }
  if (auto r = state.runtime.call(Json{{"command", "stop"}, {"preserve_confirmed_calibration", true}}); !r) {
    return fail(r.error());
  }
  // A failed start leaves board_active false while runtime_config still holds the previous
  // configuration.
  state.board_active = false;
  if (auto r = state.runtime.call(Json{{"command", "start"}, {"config", *config}}); !r) return fail(r.error());
  state.board_active = true;
  state.runtime_config = std::move(*config);
  return set_active_config(state.data_folder, account_id, written->string());
}

}  // namespace kv77
