/*
 * Answers the seven commands the main loop handles itself, each with one output line.
 * handle_first_level reads the request id and branches by name. Problems of the request itself,
 * such as no sign-in, a bad preview size or a busy board at login, become error replies. A failed
 * output write or a failed runtime call becomes an error of the function instead, which its header
 * calls fatal. login, logout and restore_session replace or drop state.cloud. cloud_status gathers
 * cloud, runtime, update, transport, media and dart figures into one reply.
 */
#include "service/first_level_commands.hpp"

#include <array>
#include <filesystem>

#include "journal/delivery_stats.hpp"
#include "media/media_state.hpp"
#include "preferences/preferences.hpp"
#include "preferences/session_file.hpp"
#include "service/cloud_adapter.hpp"
#include "service/dart_list.hpp"
#include "service/update_commands.hpp"

namespace kv77 {

namespace {

// A failed result becomes an error reply; the returned Status reports only whether the line was
// written.
Status write_reply(ServiceState& state, const Json& id, Result<Json> result) {
  if (result) return state.output.emit_json_line(reply_ok(id, std::move(*result)));
  return state.output.emit_json_line(reply_error(id, result.error().message));
}

// Maps the write status to Continue, so only an output failure turns into an error here.
Result<RequestOutcome> answered(Status st) {
  if (!st) return fail(st.error());
  return RequestOutcome::Continue;
}

Result<RequestOutcome> handle_preview(ServiceState& state, const Json& id, const Json& request) {
  const PreviewRequest p = read_preview_request(request);
  // Starts as the sign-in error, so an unauthenticated request is answered with it without
  // touching the runtime.
  Result<std::vector<std::uint8_t>> picture = fail("Bitte zuerst anmelden");
  if (state.cloud && state.cloud->is_authenticated()) {
    if (auto st = check_preview_request(p); !st) {
      picture = fail(st.error());
    } else {
      // After check_preview_request the camera is at most 2 and the sizes at most 4096, so these
      // casts keep their values.
      const auto cam = static_cast<std::uint32_t>(*p.camera);
      const auto w = static_cast<std::uint32_t>(p.width);
      const auto h = static_cast<std::uint32_t>(p.height);
      if (p.board) {
        // A board preview takes one size, so it must be square: 512×512 passes, while 512×384
        // gives INVALID_PREVIEW_SIZE.
        picture = p.width == p.height ? state.runtime.board_preview(cam, w) : fail("INVALID_PREVIEW_SIZE");
      } else if (p.scaled) {
        picture = state.runtime.scaled_preview(cam, w, h);
      } else {
        picture = state.runtime.preview(cam, w, h, p.full);
      }
    }
  }
  if (!picture) return answered(state.output.emit_json_line(reply_error(id, picture.error().message)));
  // "binary_length" tells the reader how many raw bytes follow this line; the bytes are written
  // right after it under the writer's lock.
  Json line{{"binary_length", picture->size()}, {"id", id}, {"ok", true}, {"result", Json::object()},
            {"type", "reply"}};
  return answered(state.output.emit_line_with_bytes(line, *picture));
}

Result<RequestOutcome> handle_logout(ServiceState& state, const Json& id) {
  // The runtime stop comes first; if it fails the service ends before the cloud session or session
  // file are touched.
  if (auto r = state.runtime.call(Json{{"command", "stop"}}); !r) return fail(r.error());
  state.board_active = false;
  if (state.cloud) {
    state.cloud->stop();
    state.cloud.reset();
  }
  // The stored session is deleted before the updater is replaced and the snapshot set, and a
  // failing delete ends the service.
  if (auto st = delete_session(state.data_folder); !st) return fail(st.error());
  replace_updater(state);
  state.status_snapshot = status_code("STOPPED");
  return answered(write_reply(state, id, Json::object()));
}

CloudPaths cloud_paths(const ServiceState& state) {
  return CloudPaths{state.data_folder, state.journal_path, state.library_path};
}

Result<RequestOutcome> handle_login(ServiceState& state, const Json& id, const Json& request) {
  // Refused with an error reply, not a fatal error, while a board runs or a session is signed in
  // or pending.
  if (state.board_active || (state.cloud && state.cloud->is_authenticated_or_pending())) {
    return answered(write_reply(state, id, fail("Bitte zuerst das Board stoppen und abmelden")));
  }
  // A missing username or password becomes an empty string; "takeover" counts only when it is
  // true.
  CloudCredentials credentials{json_string(request, "username").value_or(""),
                               json_string(request, "password").value_or(""), json_true(request, "takeover")};
  // The new link is started before the old one is stopped; the old link is then dropped when
  // state.cloud is overwritten.
  auto next = start_cloud_link(std::move(credentials), cloud_paths(state));
  if (state.cloud) state.cloud->stop();
  state.cloud = std::move(next);
  return answered(write_reply(state, id, Json::object()));
}

Result<RequestOutcome> handle_restore_session(ServiceState& state, const Json& id) {
  // With an active board nothing changes, yet the reply is still a success.
  if (!state.board_active) {
    if (state.cloud) {
      state.cloud->stop();
      state.cloud.reset();
    }
    // The link is started without credentials.
    state.cloud = start_cloud_link(std::nullopt, cloud_paths(state));
  }
  return answered(write_reply(state, id, Json::object()));
}

// The "active_config" entry of the signed-in account's preferences; null when it cannot be read.
Json active_config_of(const ServiceState& state) {
  if (!state.cloud) return nullptr;
  auto prefs = load_preferences(state.data_folder, state.cloud->copy_state().owner);
  // A load error, a non-object value or a missing key all give null, never an error.
  if (!prefs || !prefs->is_object() || !prefs->contains("active_config")) return nullptr;
  return (*prefs)["active_config"];
}

Result<RequestOutcome> handle_cloud_status(ServiceState& state, const Json& id) {
  // Without a cloud session a fixed not-signed-in object stands in its place, so the keys below
  // still have an object to go into.
  Json result = state.cloud ? state.cloud->status_json()
                            : Json{{"auth_pending", false},
                                   {"authenticated", false},
                                   {"connected", false},
                                   {"status", "Bitte anmelden"}};
  // Unlike the main loop's status poll, a failing status call here is fatal.
  auto status = state.runtime.call(Json{{"command", "status"}});
  if (!status) return fail(status.error());
  auto field = [](const Json& obj, const char* key) {
    return obj.is_object() && obj.contains(key) ? obj[key] : Json(nullptr);
  };
  result["board_runtime"] = Json{{"height", field(state.runtime_config, "height")},
                                 {"running", state.board_active},
                                 {"setup_only", field(*status, "setup_only")},
                                 {"width", field(state.runtime_config, "width")}};
  result["active_config"] = active_config_of(state);
  result["remote_control"] = state.cloud ? state.cloud->remote_control_state() : Json(nullptr);
  result["updates"] = build_update_status(state.updater);
  // Owner and board id come from the cloud status just read; without a session both are empty
  // strings.
  const std::string owner = json_string(result, "owner").value_or("");
  const std::string board = json_string(result, "board_id").value_or("");
  auto transport = outbox_stats(*state.journal, owner, board);
  if (!transport) return fail(transport.error());
  result["transport"] = std::move(*transport);
  const auto media = state.cloud ? state.cloud->media_state() : nullptr;
  result["media"] = media ? media_status_json(*media, state.clock.now()) : Json(nullptr);
  // Null when the cloud status has no owner.
  const Json owner_value = result.contains("owner") ? result["owner"] : Json(nullptr);
  auto darts = build_dart_list(*state.journal, state.last_detection, state.session_text, state.darts.signatures,
                               state.darts.contexts, state.local_test, owner_value);
  if (!darts) return fail(darts.error());
  result["darts"] = std::move(*darts);
  return answered(write_reply(state, id, std::move(result)));
}

}  // namespace

bool is_first_level_command(const std::string& command) {
  static constexpr std::array<std::string_view, 7> kNames{"login",    "logout",       "preview",        "shutdown",
                                                          "snapshot", "cloud_status", "restore_session"};
  // Linear match against the seven names.
  for (auto n : kNames)
    if (n == command) return true;
  return false;
}

PreviewRequest read_preview_request(const Json& request) {
  PreviewRequest p;
  // A missing or invalid camera stays empty and a missing size becomes 0; check_preview_request
  // rejects both.
  p.camera = json_non_negative_int(request, "camera");
  p.width = json_non_negative_int(request, "width").value_or(0);
  p.height = json_non_negative_int(request, "height").value_or(0);
  p.board = json_true(request, "board");
  p.scaled = json_true(request, "scaled");
  p.full = json_true(request, "full");
  return p;
}

Status check_preview_request(const PreviewRequest& p) {
  // The default limit is 1024×768, "scaled" raises it to 1280×960 and "full" to 4096×3072. "full"
  // wins when both flags are set. For example, a scaled 1280×960 passes and 1281×960 fails. A
  // board preview uses whichever limit its flags select.
  std::uint64_t max_w = 1024, max_h = 768;
  if (p.full) {
    max_w = 4096;
    max_h = 3072;
  } else if (p.scaled) {
    max_w = 1280;
    max_h = 960;
  }
  // Camera indices 0 to 2 are accepted, and a size of 0 in either direction is refused.
  if (!p.camera || *p.camera > 2 || p.width == 0 || p.height == 0 || p.width > max_w || p.height > max_h) {
    return fail("INVALID_PREVIEW_SIZE");
  }
  return {};
}

Result<RequestOutcome> handle_first_level(ServiceState& state, const Json& request, const std::string& command) {
  const Json id = request_id(request);
  if (command == "shutdown") {
    // The shutdown reply must be written before Shutdown is returned; a failed write is an error
    // instead.
    if (auto st = state.output.emit_json_line(reply_without_result(id)); !st) return fail(st.error());
    return RequestOutcome::Shutdown;
  }
  if (command == "snapshot") return answered(write_reply(state, id, Json(state.status_snapshot)));
  if (command == "preview") return handle_preview(state, id, request);
  if (command == "logout") return handle_logout(state, id);
  if (command == "login") return handle_login(state, id, request);
  if (command == "restore_session") return handle_restore_session(state, id);
  // Any other name, which after is_first_level_command is "cloud_status", gets the cloud status.
  return handle_cloud_status(state, id);
}

}  // namespace kv77
