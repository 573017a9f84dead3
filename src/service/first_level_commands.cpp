#include "service/first_level_commands.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

namespace kv77 {

namespace {

Status write_reply(ServiceState& state, const Json& id, Result<Json> result) {
  if (result) return state.output.emit_json_line(reply_ok(id, std::move(*result)));
  return state.output.emit_json_line(reply_error(id, result.error().message));
}

Result<RequestOutcome> answered(Status st) {
  if (!st) return fail(st.error());
  return RequestOutcome::Continue;
}

Result<RequestOutcome> handle_preview(ServiceState& state, const Json& id, const Json& request) {
  const PreviewRequest p = read_preview_request(request);
  Result<std::vector<std::uint8_t>> picture = fail("Bitte zuerst anmelden");
  if (state.cloud && state.cloud->is_authenticated()) {
    if (auto st = check_preview_request(p); !st) {
      picture = fail(st.error());
    } else {
      const auto cam = static_cast<std::uint32_t>(*p.camera);
      const auto w = static_cast<std::uint32_t>(p.width);
      const auto h = static_cast<std::uint32_t>(p.height);
      if (p.board) {
        picture = p.width == p.height ? state.runtime.board_preview(cam, w) : fail("INVALID_PREVIEW_SIZE");
      } else if (p.scaled) {
        picture = state.runtime.scaled_preview(cam, w, h);
      } else {
        picture = state.runtime.preview(cam, w, h, p.full);
      }
    }
  }
  if (!picture) return answered(state.output.emit_json_line(reply_error(id, picture.error().message)));
  Json line{{"binary_length", picture->size()}, {"id", id}, {"ok", true}, {"result", Json::object()},
            {"type", "reply"}};
  return answered(state.output.emit_line_with_bytes(line, *picture));
}

Result<RequestOutcome> handle_logout(ServiceState& state, const Json& id) {
  if (auto r = state.runtime.call(Json{{"command", "stop"}}); !r) return fail(r.error());
  state.board_active = false;
  if (state.cloud) {
    state.cloud->stop();
    state.cloud.reset();
  }
  const auto session_file = state.data_folder / "session.dpapi";
  if (::unlink(session_file.c_str()) != 0 && errno != ENOENT) {
    return fail(Error("Sitzungsdatei kann nicht gelöscht werden", {std::strerror(errno)}));
  }
  state.status_snapshot = status_code("STOPPED");
  return answered(write_reply(state, id, Json::object()));
}

}  // namespace

bool is_first_level_command(const std::string& command) {
  static constexpr std::array<std::string_view, 7> kNames{"login",    "logout",       "preview",        "shutdown",
                                                          "snapshot", "cloud_status", "restore_session"};
  for (auto n : kNames)
    if (n == command) return true;
  return false;
}

PreviewRequest read_preview_request(const Json& request) {
  PreviewRequest p;
  p.camera = json_non_negative_int(request, "camera");
  p.width = json_non_negative_int(request, "width").value_or(0);
  p.height = json_non_negative_int(request, "height").value_or(0);
  p.board = json_true(request, "board");
  p.scaled = json_true(request, "scaled");
  p.full = json_true(request, "full");
  return p;
}

Status check_preview_request(const PreviewRequest& p) {
  std::uint64_t max_w = 1024, max_h = 768;
  if (p.full) {
    max_w = 4096;
    max_h = 3072;
  } else if (p.scaled) {
    max_w = 1280;
    max_h = 960;
  }
  if (!p.camera || *p.camera > 2 || p.width == 0 || p.height == 0 || p.width > max_w || p.height > max_h) {
    return fail("INVALID_PREVIEW_SIZE");
  }
  return {};
}

Result<RequestOutcome> handle_first_level(ServiceState& state, const Json& request, const std::string& command) {
  const Json id = request_id(request);
  if (command == "shutdown") {
    if (auto st = state.output.emit_json_line(reply_without_result(id)); !st) return fail(st.error());
    return RequestOutcome::Shutdown;
  }
  if (command == "snapshot") return answered(write_reply(state, id, Json(state.status_snapshot)));
  if (command == "preview") return handle_preview(state, id, request);
  if (command == "logout") return handle_logout(state, id);
  // Sign-in, session restore and the cloud status come with the cloud link.
  return answered(write_reply(state, id, fail("Befehl in dieser Version noch nicht verfügbar: " + command)));
}

}  // namespace kv77
