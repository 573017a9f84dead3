/*
 * Builds the diagnostics report and either returns it or writes it to a file.
 * gather_diagnostics_report asks the runtime for its status and assembles a cloud object with
 * transport and media figures. It hands both to build_diagnostics_report and adds the dispatcher's
 * extras: CPU load, the UI's CPU figure, last detection and recent remote commands. Only then does
 * it redact the stored session token. run_diagnostics_command returns the report or passes it to
 * export_report, which writes it as a new pretty JSON file and replies with its path. A failing
 * step ends the command with that step's error.
 */
#include "service/diagnostics_commands.hpp"

#include <filesystem>

#include "common/crypto.hpp"
#include "diagnostics/cpu_load.hpp"
#include "diagnostics/diagnostics_report.hpp"
#include "diagnostics/secret_redaction.hpp"
#include "journal/delivery_stats.hpp"
#include "media/media_state.hpp"
#include "platform/no_follow_files.hpp"
#include "preferences/profile.hpp"
#include "preferences/session_file.hpp"
#include "preferences/utf8_text.hpp"
#include "remote_control/command_store.hpp"

namespace kv77 {

namespace {

// -- Figures of other parts, each an input of the report.

// "media" of the cloud object: the media status of the cloud session, null without one.
Json media_figures(const ServiceState& state) {
  // Both a missing cloud session and a session without media state give a JSON null.
  const auto media = state.cloud ? state.cloud->media_state() : nullptr;
  return media ? media_status_json(*media, state.clock.now()) : Json(nullptr);
}

// "remote_commands": the account's recent remote board commands; a store error is the reply's error.
Result<Json> recent_remote_commands(const ServiceState& state, const std::string& owner) {
  // Without a command store the list is empty rather than an error.
  if (state.command_store == nullptr) return Json::array();
  return recent_board_commands(*state.command_store, owner);
}

Result<Json> export_report(const ServiceState& state, const Json& report, const CloudStateCopy& cloud) {
  // The profile folder comes from the data folder and the account owner; an error here fails the
  // export before anything is written.
  auto profile = profile_dir(state.data_folder, cloud.owner);
  if (!profile) return fail(profile.error());
  // A fresh v4 UUID gives every export its own file name.
  const std::string name = "Korvane77-diagnose-" + uuid_v4() + ".json";
  const std::filesystem::path path = *profile / "diagnostics" / name;
  const std::string path_text = path.string();
  // The path text goes into the JSON reply, so it must be valid UTF-8.
  if (!is_valid_utf8(path_text)) return fail("Pfad der Diagnosedatei ist kein gültiger Unicode-Text");
  // profiles / <profile> / diagnostics below the data folder, none of them through a link.
  const std::vector<std::string> folders{"profiles", profile->filename().string(), "diagnostics"};
  // The file is written through the folder list below data_folder, not through `path`; `path` only
  // supplies the text of the reply.
  if (auto st = create_new_file_below(state.data_folder, folders, name, to_pretty(report)); !st) {
    return fail(st.error());
  }
  return Json{{"path", path_text}};
}

}  // namespace

bool is_diagnostics_command(const std::string& command) {
  return command == "diagnostics" || command == "diagnostics_export";
}

std::vector<std::string> known_secrets(const ServiceState& state) {
  std::vector<std::string> secrets;
  // Whatever goes wrong reading it, the report is still built (the key-name and shape rules hold).
  if (auto token = load_session(state.data_folder); token && token->has_value()) secrets.push_back(**token);
  return secrets;
}

Result<Json> gather_diagnostics_report(ServiceState& state, const Json& request, const CloudStateCopy& cloud) {
  // The runtime status is the base of the report; if the call fails, no report is built.
  auto status = state.runtime.call(Json{{"command", "status"}});
  if (!status) return fail(status.error());

  Json cloud_object = state.cloud ? state.cloud->status_json() : Json::object();
  // A non-object status is replaced so that the keys below can be set on it.
  if (!cloud_object.is_object()) cloud_object = Json::object();
  // Transport figures use the owner and board id of the dispatcher's copy, not a fresh read of the
  // cloud state.
  auto transport = outbox_stats(*state.journal, cloud.owner, cloud.board_id);
  if (!transport) return fail(transport.error());
  cloud_object["transport"] = std::move(*transport);
  cloud_object["media"] = state.cloud ? media_figures(state) : Json(nullptr);

  Json report = build_diagnostics_report(*status, state.runtime_config, cloud_object, state.clock);

  DiagnosticsExtras extras;
  extras.cpu_load = current_cpu_load(state.cpu_sampler, *state.thread_times, state.clock);
  if (request.is_object()) {
    // "ui_cpu" is copied as sent, whatever its JSON type.
    if (const auto it = request.find("ui_cpu"); it != request.end()) extras.ui_cpu = *it;
  }
  extras.last_detection = state.last_detection;
  auto recent = recent_remote_commands(state, cloud.owner);
  if (!recent) return fail(recent.error());
  extras.remote_commands = std::move(*recent);
  add_dispatcher_keys(report, *status, std::move(extras));

  // Redaction runs last, so it also covers the extras and dispatcher keys added above.
  redact_secrets(report, SecretMatcher(known_secrets(state)));
  return report;
}

Result<Json> run_diagnostics_command(ServiceState& state, const Json& request, const std::string& command,
                                     const CloudStateCopy& cloud) {
  auto report = gather_diagnostics_report(state, request, cloud);
  if (!report) return fail(report.error());
  // Every other command name reaching here is exported.
  if (command == "diagnostics") return std::move(*report);
  return export_report(state, *report, cloud);
}

}  // namespace kv77
