/*
 * Loads the native vision library and wraps two handle kinds made from it: the runtime, which
 * takes JSON requests and fills raw preview buffers, and the engine, which lists capture devices
 * and encodes JPEG pictures. Both open functions load the module, check its interface report,
 * resolve every fixed entry point and only then create the handle. An OwnedHandle pairs that
 * handle with the module so the destroy call runs before unloading. Per-picture entry points are
 * looked up again on each call from the module the handle keeps loaded.
 */
#include "native/native_bridge.hpp"

#include <cstring>

namespace kv77 {

namespace {

using AbiFn = const char* (*)();
using CreateFn = void* (*)();
using PreviewFn = std::int32_t (*)(void*, std::uint32_t, std::uint8_t*, std::uint64_t);
using ScaledPreviewFn = std::int32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                                         std::uint64_t);
using BoardPreviewFn = std::int32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint8_t*, std::uint64_t);
using EnumerateFn = const char* (*)();
using JpegFn = std::int32_t (*)(std::uint64_t, std::int32_t, std::uint32_t, std::uint32_t, double, const double*,
                                const double*, const double*, double, std::uint8_t*, std::uint64_t);

// Resolves an exported name and casts it unchecked to Fn, so Fn must match the export; a missing
// name fails with the library's own error.
template <typename Fn>
Result<Fn> lookup(const SharedLibrary& lib, const char* name) {
  auto sym = lib.symbol(name);
  if (!sym) return fail(sym.error());
  return reinterpret_cast<Fn>(*sym);
}

// Steps shared by both bridges: read and check the interface report.
Status check_library(const SharedLibrary& lib) {
  // Runs before any create entry point, so a library reporting another interface never allocates a
  // handle; a null report text fails before parsing.
  auto abi = lookup<AbiFn>(lib, "kv77_abi_info");
  if (!abi) return fail(abi.error());
  const char* text = (*abi)();
  if (text == nullptr) return fail("NULL_ABI_REPLY");
  auto report = parse_json(text);
  if (!report) return fail(report.error());
  return check_abi_info(*report);
}

Result<Json> parse_native_text(const char* text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error().message);
  return parsed;
}

}  // namespace

Status check_abi_info(const Json& report) {
  bool ok = false;
  if (report.is_object()) {
    auto abi = report.find("abi");
    auto cv = report.find("opencv");
    // The integer check comes first, so {"abi":1.0,"opencv":"5.1"} fails while
    // {"abi":1,"opencv":"5.1"} passes; a report that is not an object fails too, with the whole
    // report in the error text.
    ok = abi != report.end() && abi->is_number_integer() && json_equal(*abi, Json(1)) && cv != report.end() &&
         cv->is_string() && cv->get_ref<const std::string&>().starts_with("5.");
  }
  if (!ok) return fail("UNSUPPORTED_NATIVE_ABI: " + to_compact(report));
  return {};
}

// ---- owned handle ----

namespace native_detail {

OwnedHandle::OwnedHandle(OwnedHandle&& o) noexcept
    : library_(std::move(o.library_)), handle_(o.handle_), destroy_(o.destroy_) {
  // Nulling the source handle keeps its destructor from destroying the same native handle a second
  // time.
  o.handle_ = nullptr;
}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& o) noexcept {
  if (this != &o) {
    // The current handle is destroyed and its module released before the other one is taken over.
    release();
    library_ = std::move(o.library_);
    handle_ = o.handle_;
    destroy_ = o.destroy_;
    o.handle_ = nullptr;
  }
  return *this;
}

void OwnedHandle::release() {
  // Destruction needs both a handle and a destroy entry point; the destroy code lives in the
  // module, so it must run before the module reference is dropped below.
  if (handle_ != nullptr && destroy_ != nullptr) destroy_(handle_);
  handle_ = nullptr;
  library_ = SharedLibrary();  // unloads after the handle is gone
}

}  // namespace native_detail

// ---- runtime ----

Result<NativeRuntime> open_native_runtime(const std::filesystem::path& library) {
  auto lib = SharedLibrary::load(library);
  if (!lib) return fail(lib.error());
  if (auto st = check_library(*lib); !st) return fail(st.error());
  auto create = lookup<CreateFn>(*lib, "kv77_runtime_create");
  if (!create) return fail(create.error());
  auto call = lookup<NativeRuntime::CallFn>(*lib, "kv77_runtime_call");
  if (!call) return fail(call.error());
  auto destroy = lookup<native_detail::OwnedHandle::DestroyFn>(*lib, "kv77_runtime_destroy");
  if (!destroy) return fail(destroy.error());
  // Created only after all three entry points resolved, so a failed lookup never leaves a native
  // handle without its destroy call.
  void* handle = (*create)();
  if (handle == nullptr) return fail("RUNTIME_ALLOCATION_FAILED");
  return NativeRuntime(*call, native_detail::OwnedHandle(std::move(*lib), handle, *destroy));
}

Result<Json> NativeRuntime::call(const Json& request) {
  const std::string text = to_compact(request);
  // c_str hands the library NUL-terminated text, so an embedded NUL would cut the request short;
  // it is refused instead.
  if (text.find('\0') != std::string::npos) return fail("Runtime request holds a NUL byte");
  const char* reply = call_(owned_.get(), text.c_str());
  if (reply == nullptr) return fail("NULL_RUNTIME_REPLY");
  auto parsed = parse_native_text(reply);
  if (!parsed) return parsed;
  // Only an object with an "error" key fails; arrays and plain values come back as they are.
  if (parsed->is_object() && parsed->contains("error")) return fail("Runtime: " + to_compact(*parsed));
  return parsed;
}

Result<std::vector<std::uint8_t>> NativeRuntime::preview(std::uint32_t camera, std::uint32_t width,
                                                         std::uint32_t height, bool full) {
  if (width < 1 || width > 4096 || height < 1 || height > 3072) return fail("INVALID_PREVIEW_SIZE");
  // Three bytes per pixel, counted in size_t; the largest full preview, 4096 by 3072, needs
  // 37,748,736 bytes.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(width) * height * 3, 0);
  // The entry point is chosen by full; the library fills buf and must return 1, any other value
  // counts as not ready.
  auto fn = lookup<PreviewFn>(owned_.library(), full ? "kv77_runtime_full_preview" : "kv77_runtime_preview");
  if (!fn) return fail(fn.error());
  if ((*fn)(owned_.get(), camera, buf.data(), buf.size()) != 1) return fail("PREVIEW_NOT_READY");
  return buf;
}

Result<std::vector<std::uint8_t>> NativeRuntime::scaled_preview(std::uint32_t camera, std::uint32_t width,
                                                                std::uint32_t height) {
  // Tighter bounds than preview: at most 1280 by 960, so buf holds at most 3,686,400 bytes.
  if (width < 1 || width > 1280 || height < 1 || height > 960) return fail("INVALID_PREVIEW_SIZE");
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(width) * height * 3, 0);
  auto fn = lookup<ScaledPreviewFn>(owned_.library(), "kv77_runtime_scaled_preview");
  if (!fn) return fail(fn.error());
  if ((*fn)(owned_.get(), camera, width, height, buf.data(), buf.size()) != 1) return fail("PREVIEW_NOT_READY");
  return buf;
}

Result<std::vector<std::uint8_t>> NativeRuntime::board_preview(std::uint32_t camera, std::uint32_t size) {
  // A square of size by size; 720 gives a buffer of 1,555,200 bytes.
  if (size < 120 || size > 720) return fail("INVALID_PREVIEW_SIZE");
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(size) * size * 3, 0);
  auto fn = lookup<BoardPreviewFn>(owned_.library(), "kv77_runtime_board_preview");
  if (!fn) return fail(fn.error());
  if ((*fn)(owned_.get(), camera, size, buf.data(), buf.size()) != 1) return fail("PREVIEW_NOT_READY");
  return buf;
}

// ---- engine ----

Result<NativeEngine> open_native_engine(const std::filesystem::path& library) {
  auto lib = SharedLibrary::load(library);
  // Unlike the runtime, a load failure names the library path in its context.
  if (!lib) return fail(lib.error().context("Native DLL: " + library.string()));
  if (auto st = check_library(*lib); !st) return fail(st.error());
  auto create = lookup<CreateFn>(*lib, "kv77_create");
  if (!create) return fail(create.error());
  // Resolved as a raw address rather than through lookup; it must exist for the engine to open but
  // is only stored.
  auto call = lib->symbol("kv77_call");
  if (!call) return fail(call.error());
  auto destroy = lookup<native_detail::OwnedHandle::DestroyFn>(*lib, "kv77_destroy");
  if (!destroy) return fail(destroy.error());
  void* handle = (*create)();
  if (handle == nullptr) return fail("NATIVE_ALLOCATION_FAILED");
  return NativeEngine(*call, native_detail::OwnedHandle(std::move(*lib), handle, *destroy));
}

Result<Json> NativeEngine::enumerate_capture_devices() {
  auto fn = lookup<EnumerateFn>(owned_.library(), "kv77_capture_enumerate");
  if (!fn) return fail(fn.error());
  const char* text = (*fn)();
  if (text == nullptr) return fail("NULL_CAMERA_LIST");
  return parse_native_text(text);
}

namespace {
// Reads the first `count` elements of lens[key] as numbers.
template <std::size_t N>
std::optional<std::array<double, N>> lens_numbers(const Json& lens, const char* key) {
  if (!lens.is_object()) return std::nullopt;
  auto it = lens.find(key);
  // Elements beyond N are ignored; a missing key, a shorter array or a non-numeric element among
  // the first N gives nothing.
  if (it == lens.end() || !it->is_array() || it->size() < N) return std::nullopt;
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const Json& v = (*it)[i];
    if (!v.is_number()) return std::nullopt;
    out[i] = v.get<double>();
  }
  return out;
}
}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> NativeEngine::capture_jpeg_lens(const JpegRequest& r) {
  // Checked before any buffer or lookup: camera 0 to 2, a positive frame number and a size within
  // 4096 by 3072.
  if (r.camera > 2 || r.frame_number <= 0 || r.width < 1 || r.width > 4096 || r.height < 1 || r.height > 3072) {
    return fail("INVALID_MEDIA_FRAME");
  }
  std::optional<std::array<double, 9>> k;
  std::optional<std::array<double, 5>> dist;
  // A lens model must carry both K and dist; either one missing or malformed fails the request
  // instead of being sent without it.
  if (r.lens) {
    k = lens_numbers<9>(*r.lens, "K");
    if (!k) return fail("Invalid lens intrinsics");
    dist = lens_numbers<5>(*r.lens, "dist");
    if (!dist) return fail("Invalid distortion");
  }
  std::vector<std::uint8_t> buf(kJpegCapacity, 0);
  auto fn = lookup<JpegFn>(owned_.library(), "kv77_capture_jpeg_lens");
  if (!fn) return fail(fn.error());
  // Each absent option goes to the library as a null pointer; the result is the JPEG length
  // written into buf.
  const std::int32_t n = (*fn)(r.camera, r.frame_number, r.width, r.height, r.timestamp,
                               r.matrix ? r.matrix->data() : nullptr, k ? k->data() : nullptr,
                               dist ? dist->data() : nullptr, r.view_extent, buf.data(), kJpegCapacity);
  // -6 is the library's answer for no picture this time and yields an empty optional, not an
  // error.
  if (n == -6) return std::optional<std::vector<std::uint8_t>>();
  // Any other result must be a length from 1 to the capacity; 0 or -1, for example, fails as
  // MEDIA_ENCODE_FAILED with the number attached.
  if (n < 1 || static_cast<std::uint64_t>(n) > kJpegCapacity) {
    return fail("MEDIA_ENCODE_FAILED: " + std::to_string(n));
  }
  buf.resize(static_cast<std::size_t>(n));
  return std::optional<std::vector<std::uint8_t>>(std::move(buf));
}

}  // namespace kv77
