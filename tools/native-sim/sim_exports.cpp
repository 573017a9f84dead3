// The thirteen C exports of the simulated vision library. Every export takes the library's
// lock, applies the control folder, writes its log line and checks for an override before it
// does its work; pictures are drawn and encoded after the lock is released.
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_board.hpp"
#include "sim_control.hpp"
#include "sim_images.hpp"

// Gives each export C linkage and default visibility, so its name is exported unmangled even when
// the build hides symbols by default.
#define KV77_EXPORT extern "C" __attribute__((visibility("default")))

namespace kv77sim {
namespace {

// Results of the picture exports besides success (1) and the JPEG length.
constexpr std::int32_t kNotReady = 0;
// Returned for a null buffer, an unknown handle or camera, or a size that does not fit the buffer.
constexpr std::int32_t kBadArguments = -1;
// Returned when the asked frame number has not been announced yet.
constexpr std::int32_t kNoFrame = -6;

constexpr std::size_t kMaxJpegWidth = 4096;
constexpr std::size_t kMaxJpegHeight = 3072;

// Unset and set-but-empty stay apart: only unset gives no value.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Only the exact text 1 turns a flag on.
bool env_flag(const char* name) { return env_text(name).value_or("") == "1"; }

// Used when KV77_SIM_DEVICES is unset: one entry per simulated camera, with dshow_index 0 to 2 and
// texts that differ only by that index.
std::string default_devices() {
  Json devices = Json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string instance = "7&2c5d1e" + std::to_string(i) + "&0&000" + std::to_string(i);
    const std::string path = "\\\\?\\usb#vid_4b37&pid_0077&mi_00#" + instance +
                             "#{6a3f1c20-77b0-4d2e-9c11-0b7700000001}\\global";
    devices.push_back(Json{
        {"dshow_index", i},
        {"device_path", path},
        {"moniker", "@device:pnp:" + path},
        {"name", "KV77 Board Camera " + std::to_string(i + 1)},
    });
  }
  return compact(Json{{"devices", devices}});
}

struct Handle {
  bool runtime = false;
};

// Library-wide state; created when the library is loaded, so the environment is read then.
struct Sim {
  std::mutex mutex;
  std::optional<std::string> abi = env_text("KV77_SIM_ABI");
  bool abi_null = env_flag("KV77_SIM_ABI_NULL");
  std::string create_null = env_text("KV77_SIM_CREATE_NULL").value_or("");
  std::optional<std::string> devices = env_text("KV77_SIM_DEVICES");
  bool devices_null = env_flag("KV77_SIM_DEVICES_NULL");
  std::string control_folder = env_text("KV77_SIM_CONTROL").value_or("");
  std::string jpeg_folder = env_text("KV77_SIM_JPEG_DIR").value_or("");
  Log log{env_text("KV77_SIM_LOG").value_or("")};
  Board board{control_folder.empty()};  // plays by itself unless a test controls it
  Control control{control_folder, board, log};
  // Handles are keyed by their heap object's address, which unique_ptr keeps fixed until erase
  // frees it.
  std::map<const void*, std::unique_ptr<Handle>> handles;

  // Unknown pointers and engine handles both give false, so runtime exports refuse them alike.
  bool is_runtime(const void* h) const {
    const auto it = handles.find(h);
    return it != handles.end() && it->second->runtime;
  }
};

Sim& sim() {
  static Sim instance;
  return instance;
}

// Runs when the library is loaded, so the environment is read then rather than at the first export
// call.
__attribute__((constructor)) void load_sim() { sim(); }

// Returned texts live in a per-thread buffer until the thread's next call.
const char* keep(std::string text) {
  // Each thread has its own buffer, but a pointer from an earlier call on the same thread is
  // invalid after the next one.
  thread_local std::string buffer;
  buffer = std::move(text);
  return buffer.c_str();
}

// Null, the only other value a text override may hold, becomes a null pointer.
const char* text_result(const Json& v) { return v.is_string() ? keep(v.get<std::string>()) : nullptr; }

// Lock, apply the control folder and log the call: the opening of every export but the runtime call.
std::unique_lock<std::mutex> enter(const char* name, Json args = Json::object()) {
  Sim& s = sim();
  // The lock covers the whole export unless the caller releases it early; control files are
  // applied first, so a file written before the call already affects it.
  std::unique_lock lock(s.mutex);
  s.control.process();
  args["export"] = name;
  s.log.line(compact(args));
  return lock;
}

void* create_handle(const char* name, bool runtime) {
  Sim& s = sim();
  auto lock = enter(name);
  // Create overrides can only be null, so any rule makes creation fail.
  if (s.control.export_result(name)) return nullptr;
  // KV77_SIM_CREATE_NULL set to runtime or engine makes that kind of creation fail; other values
  // have no effect.
  if (s.create_null == (runtime ? "runtime" : "engine")) return nullptr;
  auto handle = std::make_unique<Handle>();
  handle->runtime = runtime;
  void* key = handle.get();
  s.handles.emplace(key, std::move(handle));
  return key;
}

void destroy_handle(const char* name, void* handle) {
  Sim& s = sim();
  auto lock = enter(name);
  // With an override the handle stays registered and the board is not shut down.
  if (s.control.export_result(name)) return;
  const bool was_runtime = s.is_runtime(handle);
  s.handles.erase(handle);
  // Only the last runtime handle shuts the board down; engine handles do not count, and an unknown
  // pointer changes nothing.
  if (was_runtime) {
    bool any_runtime = false;
    for (const auto& [key, h] : s.handles) any_runtime = any_runtime || h->runtime;
    if (!any_runtime) s.board.shut_down();
  }
}

// The width of a picture of `pixels` pixels whose size the caller did not tell: the configured
// width when it divides the buffer, else the divisor nearest a 4:3 picture.
std::size_t guess_width(std::size_t pixels, std::size_t configured) {
  // E.g. 307200 pixels with nothing configured: sqrt(307200 * 4 / 3) = 640, which divides the
  // buffer, giving 640 by 480.
  if (configured > 0 && pixels % configured == 0) return configured;
  auto w = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(pixels) * 4.0 / 3.0)));
  w = std::max<std::size_t>(1, std::min(w, pixels));
  while (w > 1 && pixels % w != 0) --w;
  return w;
}

enum class PreviewKind { Camera, Scaled, Board };

std::int32_t preview(const char* name, Json args, void* runtime, std::uint32_t camera, std::size_t width,
                     std::size_t height, PreviewKind kind, std::uint8_t* buffer, std::uint64_t length) {
  Sim& s = sim();
  auto lock = enter(name, std::move(args));
  // The override was checked to fit 32 bits when its rule was parsed.
  if (auto v = s.control.export_result(name)) return v->get<std::int32_t>();
  if (!s.is_runtime(runtime) || buffer == nullptr || camera > 2 || length == 0 || length % 3 != 0) {
    return kBadArguments;
  }
  // The state is copied under the lock and the lock released, so drawing does not hold other calls
  // back.
  const PictureState state = s.board.picture_state(camera);
  if (!state.camera_opened) return kNotReady;
  lock.unlock();
  // Plain previews infer their size; scaled and board previews need width * height * 3 to equal
  // length exactly, e.g. 320 by 240 needs 230400 bytes.
  if (kind == PreviewKind::Camera) {
    width = guess_width(length / 3, state.width);
    height = length / 3 / width;
  } else if (width == 0 || height == 0 || (length / 3) % width != 0 || length / 3 / width != height) {
    return kBadArguments;
  }
  const BoardView view = kind == PreviewKind::Board ? top_view(camera, width, height, 180.0, state.newest_frame)
                                                    : camera_view(camera, width, height, state.newest_frame);
  draw_board(buffer, width, height, view, state.darts);
  return 1;
}

}  // namespace
}  // namespace kv77sim

using namespace kv77sim;

KV77_EXPORT const char* kv77_abi_info() {
  Sim& s = sim();
  auto lock = enter("kv77_abi_info");
  if (auto v = s.control.export_result("kv77_abi_info")) return text_result(*v);
  // Precedence: override, then KV77_SIM_ABI_NULL, then the text of KV77_SIM_ABI, then the built-in
  // description.
  if (s.abi_null) return nullptr;
  if (s.abi) return keep(*s.abi);
  return keep(compact(Json{{"abi", 1}, {"opencv", "5.0.0"}, {"library", "korvane77-native-sim"}, {"simulated", true}}));
}

KV77_EXPORT void* kv77_create() { return create_handle("kv77_create", false); }

#ifndef KV77_SIM_NO_CALL_EXPORT
// No request of the service goes through the engine; every request is answered as unknown.
KV77_EXPORT const char* kv77_call(void* engine, const char* request) {
  (void)engine;
  (void)request;
  // Still locks, applies control files and logs, so tests see the call and can override its reply.
  Sim& s = sim();
  auto lock = enter("kv77_call");
  if (auto v = s.control.export_result("kv77_call")) return text_result(*v);
  return keep(R"({"error":"UNKNOWN_COMMAND"})");
}
#endif

KV77_EXPORT void kv77_destroy(void* engine) { destroy_handle("kv77_destroy", engine); }

KV77_EXPORT const char* kv77_capture_enumerate() {
  Sim& s = sim();
  auto lock = enter("kv77_capture_enumerate");
  if (auto v = s.control.export_result("kv77_capture_enumerate")) return text_result(*v);
  // The null flag wins over KV77_SIM_DEVICES, whose text is returned unparsed.
  if (s.devices_null) return nullptr;
  return keep(s.devices ? *s.devices : default_devices());
}

KV77_EXPORT std::int32_t kv77_capture_jpeg_lens(std::uint64_t camera, std::int32_t frame_number, std::uint32_t width,
                                                std::uint32_t height, double frame_timestamp, const double* matrix,
                                                const double* intrinsics, const double* distortion,
                                                double view_extent, std::uint8_t* buffer, std::uint64_t capacity) {
  (void)intrinsics;
  (void)distortion;
  Sim& s = sim();
  auto lock = enter("kv77_capture_jpeg_lens", Json{{"camera", camera},
                                                   {"frame_number", frame_number},
                                                   {"width", width},
                                                   {"height", height},
                                                   {"timestamp", frame_timestamp},
                                                   {"capacity", capacity}});
  if (auto v = s.control.export_result("kv77_capture_jpeg_lens")) return v->get<std::int32_t>();
  // Checked before the frame number, so a bad size reports bad arguments even for an unknown
  // frame.
  if (buffer == nullptr || capacity == 0 || camera > 2 || width == 0 || height == 0 || width > kMaxJpegWidth ||
      height > kMaxJpegHeight) {
    return kBadArguments;
  }
  const PictureState state = s.board.picture_state(static_cast<std::size_t>(camera));
  // Only frames the runtime has announced through "media_frames" exist.
  if (frame_number < 1 || static_cast<std::uint32_t>(frame_number) > state.newest_frame) return kNoFrame;
  lock.unlock();
  const auto cam = static_cast<unsigned>(camera);
  const auto frame = static_cast<std::uint32_t>(frame_number);
  // A matrix asks for the rectified, top-down picture; otherwise the camera's own view.
  const BoardView view = matrix != nullptr
                             ? top_view(cam, width, height, view_extent > 0.0 ? view_extent : 255.0, frame)
                             : camera_view(cam, width, height, frame);
  // Widened before multiplying; the largest allowed size needs 4096 * 3072 * 3 = 37748736 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  draw_board(pixels.data(), width, height, view, state.darts);
  const long n = encode_jpeg(pixels.data(), width, height, buffer, static_cast<std::size_t>(capacity));
  // Tests compare what reached the cloud with what was made here: "<camera>-<frame>-<raw|warped>.jpg".
  if (n > 0 && !s.jpeg_folder.empty()) {
    const std::string name = s.jpeg_folder + "/" + std::to_string(cam) + "-" + std::to_string(frame) + "-" +
                             (matrix != nullptr ? "warped" : "raw") + ".jpg";
    // Writing under a temporary name and renaming means readers see no file or a whole one; a
    // local's address keeps names apart between threads writing at once.
    const std::string tmp = name + ".tmp" + std::to_string(reinterpret_cast<std::uintptr_t>(&frame));
    if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
      const bool ok = std::fwrite(buffer, 1, static_cast<std::size_t>(n), f) == static_cast<std::size_t>(n);
      // The rename happens only when every byte was written and the close succeeded.
      if (std::fclose(f) == 0 && ok) std::rename(tmp.c_str(), name.c_str());
    }
  }
  return static_cast<std::int32_t>(n);
}

KV77_EXPORT void* kv77_runtime_create() { return create_handle("kv77_runtime_create", true); }

KV77_EXPORT const char* kv77_runtime_call(void* runtime, const char* request) {
  Sim& s = sim();
  // Unlike enter, the raw request text itself is the log line, and a null request logs nothing.
  std::lock_guard lock(s.mutex);
  s.control.process();
  if (request != nullptr) s.log.line(request);
  // Checks run in this order: export override, null request, parse error, reply rule, handle; a
  // reply rule therefore answers even for an invalid handle.
  if (auto v = s.control.export_result("kv77_runtime_call")) return text_result(*v);
  if (request == nullptr) return keep(R"({"error":"NULL_REQUEST"})");
  Json parsed;
  try {
    parsed = Json::parse(request);
  } catch (const Json::exception&) {
    return keep(R"({"error":"INVALID_REQUEST"})");
  }
  if (auto answer = s.control.reply_for(parsed)) return answer->null ? nullptr : keep(answer->text);
  if (!s.is_runtime(runtime)) return keep(R"({"error":"INVALID_HANDLE"})");
  const Json reply = s.board.handle(parsed);
  // Changes held back during a removal may have run inside handle; their errors are logged here.
  for (const std::string& error : s.board.take_deferred_errors()) {
    s.log.line(compact(Json{{"control_error", error}}));
  }
  return keep(compact(reply));
}

KV77_EXPORT void kv77_runtime_destroy(void* runtime) { destroy_handle("kv77_runtime_destroy", runtime); }

KV77_EXPORT std::int32_t kv77_runtime_preview(void* runtime, std::uint32_t camera, std::uint8_t* buffer,
                                              std::uint64_t length) {
  // Plain and full previews take the same path and infer their size from length.
  return preview("kv77_runtime_preview", Json{{"camera", camera}, {"length", length}}, runtime, camera, 0, 0,
                 PreviewKind::Camera, buffer, length);
}

KV77_EXPORT std::int32_t kv77_runtime_full_preview(void* runtime, std::uint32_t camera, std::uint8_t* buffer,
                                                   std::uint64_t length) {
  return preview("kv77_runtime_full_preview", Json{{"camera", camera}, {"length", length}}, runtime, camera, 0, 0,
                 PreviewKind::Camera, buffer, length);
}

KV77_EXPORT std::int32_t kv77_runtime_scaled_preview(void* runtime, std::uint32_t camera, std::uint32_t width,
                                                     std::uint32_t height, std::uint8_t* buffer,
                                                     std::uint64_t length) {
  return preview("kv77_runtime_scaled_preview",
                 Json{{"camera", camera}, {"width", width}, {"height", height}, {"length", length}}, runtime, camera,
                 width, height, PreviewKind::Scaled, buffer, length);
}

// The board preview is square: size serves as both width and height.
KV77_EXPORT std::int32_t kv77_runtime_board_preview(void* runtime, std::uint32_t camera, std::uint32_t size,
                                                    std::uint8_t* buffer, std::uint64_t length) {
  return preview("kv77_runtime_board_preview", Json{{"camera", camera}, {"size", size}, {"length", length}}, runtime,
                 camera, size, size, PreviewKind::Board, buffer, length);
}
