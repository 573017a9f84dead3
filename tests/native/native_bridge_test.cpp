/*
 * Checks the native bridge against fixture libraries and the simulator library: the ABI report
 * rule, the failure text of each open step, the JSON call path, preview size bounds, and the
 * camera list and JPEG capture exports. FixtureControl opens a fixture a second time to set the
 * result its exports return next. Each open_* and call result is expected-style, and its error
 * carries a message and a list of causes.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "native/native_bridge.hpp"

namespace kv77 {
namespace {

std::string fixture(const std::string& name) {
  return std::string(KV77_TEST_BIN_DIR) + "/fixtures/fixture_" + name + ".so";
}

// Sets what the fixture's preview, enumeration and JPEG exports return.
struct FixtureControl {
  void* handle;
  // dlopen on a path the bridge already has loaded yields that same library, so values set through
  // this handle are the ones the bridge's calls see.
  explicit FixtureControl(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  // Puts the result back to 1 before closing, so a later test using the fixture does not start
  // from this test's last setting.
  ~FixtureControl() {
    set(1);
    if (handle) dlclose(handle);
  }
  void set(int32_t r) { reinterpret_cast<void (*)(int32_t)>(dlsym(handle, "fixture_set_result"))(r); }
  double last(const char* fn) { return reinterpret_cast<double (*)()>(dlsym(handle, fn))(); }
};

Json parse(const char* text) { return parse_json(text).value(); }

// The table pins the rule: abi must be the integer 1 (1.0 and "1" fail), and opencv must be a
// string with major 5 and a minor part ("5" fails, "5.10.2" passes). Extra keys are allowed, and a
// non-object report fails.
TEST(AbiCheck, AcceptsOnlyIntegerAbiOneAndOpencvFive) {
  struct Case {
    const char* report;
    bool ok;
  } cases[] = {
      {R"({"abi":1,"opencv":"5.0"})", true},
      {R"({"abi":1,"opencv":"5.10.2","extra":[1]})", true},
      {R"({"abi":1,"opencv":"4.8"})", false},
      {R"({"abi":1,"opencv":"6.0"})", false},
      {R"({"abi":1,"opencv":"5"})", false},
      {R"({"abi":1.0,"opencv":"5.1"})", false},
      {R"({"abi":2,"opencv":"5.1"})", false},
      {R"({"abi":"1","opencv":"5.1"})", false},
      {R"({"opencv":"5.1"})", false},
      {R"({"abi":1,"opencv":5.1})", false},
      {R"([1,"5."])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto st = check_abi_info(parse(c.report));
    EXPECT_EQ(st.has_value(), c.ok) << c.report;
    // A rejection's message ends with the report serialized compact, so the expected text is built
    // the same way.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message, "UNSUPPORTED_NATIVE_ABI: " + to_compact(parse(c.report)));
    }
  }
}

// The runtime and the engine word the same failure differently: a missing file or a null create
// reply gives different texts for each. The abi_cv4 line shows the report's keys come back sorted.
TEST(NativeOpen, FailureTextsOfEveryStep) {
  struct Case {
    std::string lib;
    bool engine;
    std::string message;
  } cases[] = {
      {fixture("abi_null"), false, "NULL_ABI_REPLY"},
      {fixture("abi_float"), false, R"(UNSUPPORTED_NATIVE_ABI: {"abi":1.0,"opencv":"5.1"})"},
      {fixture("abi_cv4"), true, R"(UNSUPPORTED_NATIVE_ABI: {"abi":1,"extra":true,"opencv":"4.8"})"},
      {fixture("no_runtime_create"), false, "GetProcAddress failed"},
      {fixture("create_null"), false, "RUNTIME_ALLOCATION_FAILED"},
      {fixture("create_null"), true, "NATIVE_ALLOCATION_FAILED"},
      {"/nonexistent/lib.so", false, "LoadLibraryExW failed"},
      {"/nonexistent/lib.so", true, "Native DLL: /nonexistent/lib.so"},
  };
  for (const auto& c : cases) {
    const Error err = c.engine ? open_native_engine(c.lib).error() : open_native_runtime(c.lib).error();
    EXPECT_EQ(err.message, c.message) << c.lib;
  }
  // A report that is not JSON fails with the reader's own message.
  auto not_json = open_native_runtime(fixture("abi_not_json"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_NE(not_json.error().message.find("parse error"), std::string::npos) << not_json.error().message;
  // The engine's load failure keeps the loader's failure as its cause.
  auto eng = open_native_engine("/nonexistent/lib.so");
  ASSERT_GE(eng.error().causes.size(), 2u);
  EXPECT_EQ(eng.error().causes[0], "LoadLibraryExW failed");
  // An export missing on the runtime side carries the loader's error as cause.
  auto missing = open_native_runtime(fixture("no_runtime_create"));
  ASSERT_EQ(missing.error().causes.size(), 1u);
  EXPECT_NE(missing.error().causes[0].find("kv77_runtime_create"), std::string::npos);
}

// Only the engine needs the call export: this library opens as a runtime but not as an engine,
// while the full simulator opens as both.
TEST(NativeOpen, LibraryWithoutCallExportOpensRuntimeButNoEngine) {
  EXPECT_TRUE(open_native_runtime(KV77_SIM_NOCALL_LIB).has_value());
  auto engine = open_native_engine(KV77_SIM_NOCALL_LIB);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message, "GetProcAddress failed");
  EXPECT_TRUE(open_native_engine(KV77_SIM_LIB).has_value());
}

TEST(RuntimeCall, RepliesAndTheirFailures) {
  auto rt = open_native_runtime(fixture("good"));
  ASSERT_TRUE(rt.has_value()) << rt.error().message;
  // Requests go out compact with sorted keys; the fixture echoes them.
  auto echo = rt->call(parse(R"({"command":"status","b":[1.0,2],"a":"ä"})"));
  ASSERT_TRUE(echo.has_value());
  // The keys come out sorted, 1.0 stays a float and the non-ASCII text passes through unchanged.
  EXPECT_EQ(to_compact(*echo), R"({"a":"ä","b":[1.0,2],"command":"status"})");

  EXPECT_EQ(rt->call(Json{{"command", "null_reply"}}).error().message, "NULL_RUNTIME_REPLY");
  EXPECT_NE(rt->call(Json{{"command", "not_json"}}).error().message.find("parse error"), std::string::npos);
  // Any object reply with an "error" key fails, even when its value is null, and the message
  // carries the whole reply.
  EXPECT_EQ(rt->call(Json{{"command", "error_null"}}).error().message, R"(Runtime: {"error":null,"x":1})");
  auto arr = rt->call(Json{{"command", "array_reply"}});
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(to_compact(*arr), R"([1,{"a":1,"b":2}])");
  auto text = rt->call(Json{{"command", "text_reply"}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "just text");
}

TEST(Previews, BoundsAndExportResults) {
  auto rt = open_native_runtime(fixture("good"));
  ASSERT_TRUE(rt.has_value());
  FixtureControl ctl(fixture("good"));

  // Board previews are square RGB at size*size*3 bytes, e.g. 120 gives 43,200; sizes 120 through
  // 720 are accepted, 119 and 721 are not.
  EXPECT_EQ(rt->board_preview(0, 120)->size(), 120u * 120 * 3);
  EXPECT_EQ(rt->board_preview(0, 720)->size(), 720u * 720 * 3);
  EXPECT_EQ(rt->board_preview(0, 119).error().message, "INVALID_PREVIEW_SIZE");
  EXPECT_EQ(rt->board_preview(0, 721).error().message, "INVALID_PREVIEW_SIZE");
  // Scaled previews allow up to 1280 by 960 and the full preview up to 4096 by 3072; a zero side
  // fails.
  EXPECT_TRUE(rt->scaled_preview(1, 1280, 960).has_value());
  EXPECT_EQ(rt->scaled_preview(1, 1281, 960).error().message, "INVALID_PREVIEW_SIZE");
  EXPECT_EQ(rt->scaled_preview(1, 1280, 961).error().message, "INVALID_PREVIEW_SIZE");
  auto full = rt->preview(2, 4096, 3072, true);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 4096u * 3072 * 3);
  EXPECT_EQ((*full)[250], 250);  // the library's bytes come back unchanged
  EXPECT_EQ(rt->preview(2, 4097, 3072, false).error().message, "INVALID_PREVIEW_SIZE");
  EXPECT_EQ(rt->preview(2, 0, 10, false).error().message, "INVALID_PREVIEW_SIZE");

  // None of 0, 2 or -1 from the fixture's preview export counts as ready, for the plain and the
  // board preview alike.
  for (int32_t r : {0, 2, -1}) {
    ctl.set(r);
    EXPECT_EQ(rt->preview(0, 10, 10, false).error().message, "PREVIEW_NOT_READY") << r;
    EXPECT_EQ(rt->board_preview(0, 200).error().message, "PREVIEW_NOT_READY") << r;
  }
}

TEST(Engine, DeviceListAndJpegCapture) {
  auto eng = open_native_engine(fixture("good"));
  ASSERT_TRUE(eng.has_value()) << eng.error().message;
  FixtureControl ctl(fixture("good"));

  EXPECT_EQ(to_compact(*eng->enumerate_capture_devices()), R"({"devices":[]})");
  ctl.set(0);
  EXPECT_EQ(eng->enumerate_capture_devices().error().message, "NULL_CAMERA_LIST");
  ctl.set(2);
  EXPECT_FALSE(eng->enumerate_capture_devices().has_value());

  JpegRequest req;
  req.camera = 1;
  req.frame_number = 7;
  req.width = 640;
  req.height = 480;
  // A positive result is the JPEG's byte count, up to 4,194,304 (4 MiB); -6 is a success with no
  // image; 4,194,305, 0 and -1 fail with the code in the message.
  ctl.set(4'194'304);
  EXPECT_EQ((*eng->capture_jpeg_lens(req))->size(), 4'194'304u);
  ctl.set(1234);
  EXPECT_EQ((*eng->capture_jpeg_lens(req))->size(), 1234u);
  ctl.set(-6);
  auto none = eng->capture_jpeg_lens(req);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  for (int32_t r : {4'194'305, 0, -1}) {
    ctl.set(r);
    EXPECT_EQ(eng->capture_jpeg_lens(req).error().message, "MEDIA_ENCODE_FAILED: " + std::to_string(r));
  }

  // Frame arguments out of range fail before the library is asked.
  struct Bad {
    std::uint64_t camera;
    std::int32_t frame;
    std::uint32_t w, h;
  } bad[] = {{3, 1, 10, 10}, {0, 0, 10, 10}, {0, -5, 10, 10}, {0, 1, 0, 10}, {0, 1, 4097, 10}, {0, 1, 10, 3073}};
  // Cameras run 0 to 2, frame numbers start at 1, width is 1 to 4096 and height 1 to 3072; each
  // row breaks one of these.
  for (const auto& b : bad) {
    JpegRequest r = req;
    r.camera = b.camera;
    r.frame_number = b.frame;
    r.width = b.w;
    r.height = b.h;
    EXPECT_EQ(eng->capture_jpeg_lens(r).error().message, "INVALID_MEDIA_FRAME");
  }

  // Lens values: the first nine "K" and five "dist" numbers are used.
  ctl.set(10);
  // Only the first nine K values reach the library, so the trailing 99 is ignored and K[0]=9 is
  // read back; dist[4]=0.5 likewise.
  req.lens = parse(R"({"K":[9,1,2,3,4,5,6,7,8,99],"dist":[0,0,0,0,0.5]})");
  ASSERT_TRUE(eng->capture_jpeg_lens(req).has_value());
  EXPECT_EQ(ctl.last("fixture_last_k0"), 9.0);
  EXPECT_EQ(ctl.last("fixture_last_dist4"), 0.5);
  // Eight K values or a non-number K entry are rejected, and a lens without dist fails with its
  // own message.
  req.lens = parse(R"({"K":[1,2,3,4,5,6,7,8],"dist":[0,0,0,0,0]})");
  EXPECT_EQ(eng->capture_jpeg_lens(req).error().message, "Invalid lens intrinsics");
  req.lens = parse(R"({"K":[1,2,3,4,5,6,7,8,"9"],"dist":[0,0,0,0,0]})");
  EXPECT_EQ(eng->capture_jpeg_lens(req).error().message, "Invalid lens intrinsics");
  req.lens = parse(R"({"K":[1,2,3,4,5,6,7,8,9]})");
  EXPECT_EQ(eng->capture_jpeg_lens(req).error().message, "Invalid distortion");
}

}  // namespace
}  // namespace kv77
