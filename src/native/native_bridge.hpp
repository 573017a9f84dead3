#pragma once
// The bridge to the native vision library: the board runtime and the short-lived engine.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/library.hpp"

namespace kv77 {

// Checks an interface report: "abi" the integer 1 and "opencv" a text beginning "5.".
Status check_abi_info(const Json& report);

namespace native_detail {
// A native handle and the module reference that keeps its code loaded: dropping it calls the
// library's destroy entry point with the handle, then releases the module.
class OwnedHandle {
 public:
  using DestroyFn = void (*)(void*);
  OwnedHandle(SharedLibrary library, void* handle, DestroyFn destroy)
      : library_(std::move(library)), handle_(handle), destroy_(destroy) {}
  OwnedHandle(OwnedHandle&& o) noexcept;
  OwnedHandle& operator=(OwnedHandle&& o) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { release(); }

  void* get() const { return handle_; }
  const SharedLibrary& library() const { return library_; }

 private:
  void release();
  SharedLibrary library_;
  void* handle_ = nullptr;
  DestroyFn destroy_ = nullptr;
};
}  // namespace native_detail

// The board runtime; dropping it destroys the handle, then unloads the module.
class NativeRuntime {
 public:

  // Sends one request as compact JSON and returns the parsed reply; a reply object
  // with an "error" key fails as "Runtime: " and the reply.
  Result<Json> call(const Json& request);

  // Raw pictures, 3 bytes per pixel.
  Result<std::vector<std::uint8_t>> preview(std::uint32_t camera, std::uint32_t width, std::uint32_t height,
                                            bool full);
  Result<std::vector<std::uint8_t>> scaled_preview(std::uint32_t camera, std::uint32_t width,
                                                   std::uint32_t height);
  Result<std::vector<std::uint8_t>> board_preview(std::uint32_t camera, std::uint32_t size);

 private:
  friend Result<NativeRuntime> open_native_runtime(const std::filesystem::path& library);
  using CallFn = const char* (*)(void*, const char*);
  NativeRuntime(CallFn call, native_detail::OwnedHandle owned) : call_(call), owned_(std::move(owned)) {}

  CallFn call_;
  native_detail::OwnedHandle owned_;
};

// A lens model for rectified pictures: "K" (nine numbers) and "dist" (five numbers).
struct JpegRequest {
  std::uint64_t camera = 0;
  std::int32_t frame_number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double timestamp = 0.0;
  std::optional<std::array<double, 9>> matrix;
  std::optional<Json> lens;
  double view_extent = 255.0;
};

// An engine handle, opened to enumerate devices or to encode JPEG pictures.
class NativeEngine {
 public:

  // The parsed capture device list.
  Result<Json> enumerate_capture_devices();

  // A JPEG picture, nothing when the library has none this time, or an error.
  Result<std::optional<std::vector<std::uint8_t>>> capture_jpeg_lens(const JpegRequest& request);

 private:
  friend Result<NativeEngine> open_native_engine(const std::filesystem::path& library);
  NativeEngine(void* call, native_detail::OwnedHandle owned) : call_(call), owned_(std::move(owned)) {}

  void* call_;  // looked up, never called
  native_detail::OwnedHandle owned_;
};

Result<NativeRuntime> open_native_runtime(const std::filesystem::path& library);
Result<NativeEngine> open_native_engine(const std::filesystem::path& library);

// Buffer capacity handed to the lens capture.
inline constexpr std::uint64_t kJpegCapacity = 4'194'304;

}  // namespace kv77
