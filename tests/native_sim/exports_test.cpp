// The simulated library's exports: the interface report, handles, device list, environment
// switches, the build without kv77_call, pictures, the call log and thread safety.
#include <gtest/gtest.h>

#include <thread>

#include "sim_test_support.hpp"

namespace kv77::simtest {
namespace {

// Loads a plain copy with no control folder or log. It checks that every export name resolves,
// then reads the default reports.
TEST(NativeSimExports, AllThirteenExportsAndDefaultReports) {
  TempDir dir;
  SimLib lib(KV77_SIM_LIB, dir.path());
  for (const auto& name : kExportNames) EXPECT_NE(lib.symbol(name), nullptr) << name;

  auto abi = parse_json(lib.fn<TextFn>("kv77_abi_info")());
  ASSERT_TRUE(abi.has_value());
  EXPECT_TRUE(json_equal((*abi)["abi"], Json(1)));
  EXPECT_TRUE((*abi)["opencv"].get<std::string>().starts_with("5."));

  auto devices = parse_json(lib.fn<TextFn>("kv77_capture_enumerate")());
  ASSERT_TRUE(devices.has_value());
  // The default list has three devices, each with dshow_index equal to its position 0, 1 or 2, and
  // three text fields.
  ASSERT_EQ((*devices)["devices"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& d = (*devices)["devices"][i];
    EXPECT_TRUE(json_equal(d["dshow_index"], Json(i)));
    for (const char* key : {"device_path", "moniker", "name"}) EXPECT_TRUE(d[key].is_string()) << key;
  }

  // kv77_create gives an engine handle separate from the runtime handle. The engine is destroyed
  // here, while SimLib's destructor destroys the runtime.
  void* engine = lib.fn<CreateFn>("kv77_create")();
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(lib.runtime(), nullptr);
  EXPECT_NE(engine, lib.runtime());
  lib.fn<DestroyFn>("kv77_destroy")(engine);
}

// A second build differs only by lacking kv77_call. symbol returns null for it and non-null for
// the other twelve names.
TEST(NativeSimExports, BuildWithoutCallExportLacksOnlyKvCall) {
  TempDir dir;
  SimLib lib(KV77_SIM_NOCALL_LIB, dir.path());
  EXPECT_EQ(lib.symbol("kv77_call"), nullptr);
  for (const auto& name : kExportNames) {
    if (name != "kv77_call") {
      EXPECT_NE(lib.symbol(name), nullptr) << name;
    }
  }
}

// Each case sets one variable on one fresh copy. SimLib clears the other KV77_SIM_ variables
// first, so cases cannot affect one another.
TEST(NativeSimExports, EnvironmentSwitchesAreReadAtLoad) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string abi;      // expected report text, "<null>" for a null pointer
    std::string devices;  // expected device list text, "" for the default list
    bool runtime_null;
    bool engine_null;
  };
  // An override text comes back verbatim, whether it is invalid JSON or a report with abi 1.0.
  // KV77_SIM_CREATE_NULL chooses which of the two create exports returns null.
  const std::vector<Case> cases = {
      {{{"KV77_SIM_ABI", "not json {"}}, "not json {", "", false, false},
      {{{"KV77_SIM_ABI", R"({"abi":1.0,"opencv":"5.1"})"}}, R"({"abi":1.0,"opencv":"5.1"})", "", false, false},
      {{{"KV77_SIM_ABI_NULL", "1"}}, "<null>", "", false, false},
      {{{"KV77_SIM_CREATE_NULL", "runtime"}}, "", "", true, false},
      {{{"KV77_SIM_CREATE_NULL", "engine"}}, "", "", false, true},
      {{{"KV77_SIM_DEVICES", R"({"devices":[]})"}}, "", R"({"devices":[]})", false, false},
      {{{"KV77_SIM_DEVICES_NULL", "1"}}, "", "<null>", false, false},
  };
  for (const Case& c : cases) {
    // The trace names the case's single variable, e.g. KV77_SIM_CREATE_NULL=engine.
    SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
    TempDir dir;
    SimLib lib(KV77_SIM_LIB, dir.path(), c.env);
    const char* abi = lib.fn<TextFn>("kv77_abi_info")();
    if (c.abi.empty()) {
      EXPECT_NE(abi, nullptr);
    } else {
      EXPECT_EQ(abi == nullptr ? "<null>" : std::string(abi), c.abi);
    }
    const char* devices = lib.fn<TextFn>("kv77_capture_enumerate")();
    if (c.devices.empty()) {
      ASSERT_NE(devices, nullptr);
      EXPECT_EQ((*parse_json(devices))["devices"].size(), 3u);
    } else {
      EXPECT_EQ(devices == nullptr ? "<null>" : std::string(devices), c.devices);
    }
    void* engine = lib.fn<CreateFn>("kv77_create")();
    EXPECT_EQ(engine == nullptr, c.engine_null);
    // Only a real engine is passed to kv77_destroy.
    if (engine != nullptr) lib.fn<DestroyFn>("kv77_destroy")(engine);
    // runtime() calls kv77_runtime_create here for the first time, so this checks that create's
    // result.
    EXPECT_EQ(lib.runtime() == nullptr, c.runtime_null);
  }
  // The variables were read when the copy was loaded: a later change does not reach it.
  TempDir dir;
  SimLib lib(KV77_SIM_LIB, dir.path());
  // Set after the load: the copy has already read its variables, so abi_info still returns text.
  setenv("KV77_SIM_ABI_NULL", "1", 1);
  EXPECT_NE(lib.fn<TextFn>("kv77_abi_info")(), nullptr);
  // Removed again so later code in this process does not see it.
  unsetenv("KV77_SIM_ABI_NULL");
}

// Every runtime request is logged as its raw text, even invalid JSON. Every export call is logged
// as a compact object of its arguments with sorted keys.
TEST(NativeSimExports, LogHoldsRequestsAsReceivedAndExportCallsWithArguments) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  // runtime() creates the runtime here, which is why the first expected log line is
  // kv77_runtime_create.
  void* rt = lib.runtime();
  const std::string odd = "{ \"command\" : \"status\",\t\"id\": 7 }";
  lib.call_text(odd);
  // Written before the call returns.
  EXPECT_EQ(sim.log_lines().back(), odd);
  lib.call_text("not json at all");
  std::vector<std::uint8_t> buf(120 * 120 * 3);
  // Logged with length 43200 = 120*120*3, the buffer size passed in.
  lib.fn<BoardPreviewFn>("kv77_runtime_board_preview")(rt, 2, 120, buf.data(), buf.size());
  // Logged length 3600 = 40*30*3, as passed.
  lib.fn<ScaledPreviewFn>("kv77_runtime_scaled_preview")(rt, 1, 40, 30, buf.data(), 40 * 30 * 3);
  // The given length of 300 is logged whatever the call returns.
  lib.fn<PreviewFn>("kv77_runtime_full_preview")(rt, 0, buf.data(), 300);
  // Camera 1, frame 5, 64x48 and timestamp 2.5 are logged, with capacity 43200 from the buffer
  // size; the null pointers and 255.0 do not appear in the line.
  lib.fn<JpegFn>("kv77_capture_jpeg_lens")(1, 5, 64, 48, 2.5, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size());
  lib.fn<TextFn>("kv77_abi_info")();

  const std::vector<std::string> expected = {
      R"({"export":"kv77_runtime_create"})",
      odd,
      "not json at all",
      R"({"camera":2,"export":"kv77_runtime_board_preview","length":43200,"size":120})",
      R"({"camera":1,"export":"kv77_runtime_scaled_preview","height":30,"length":3600,"width":40})",
      R"({"camera":0,"export":"kv77_runtime_full_preview","length":300})",
      R"({"camera":1,"capacity":43200,"export":"kv77_capture_jpeg_lens","frame_number":5,"height":48,"timestamp":2.5,"width":64})",
      R"({"export":"kv77_abi_info"})",
  };
  EXPECT_EQ(sim.log_lines(), expected);
}

// Previews return 1 after drawing into the buffer, -1 for a bad argument, and 0 for a camera
// switched off through the control folder.
TEST(NativeSimExports, PreviewsFillTheBufferOrRefuseBadArguments) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  void* rt = lib.runtime();
  auto board = lib.fn<BoardPreviewFn>("kv77_runtime_board_preview");
  auto scaled = lib.fn<ScaledPreviewFn>("kv77_runtime_scaled_preview");
  auto normal = lib.fn<PreviewFn>("kv77_runtime_preview");

  std::vector<std::uint8_t> buf(200 * 200 * 3, 0);
  // A 200 by 200 board preview takes exactly 200*200*3 = 120000 bytes.
  ASSERT_EQ(board(rt, 0, 200, buf.data(), buf.size()), 1);
  // A drawn picture: the bull in the middle is red, the corner is not.
  const std::size_t mid = (100 * 200 + 100) * 3;
  EXPECT_GT(buf[mid], 150);
  EXPECT_LT(buf[mid + 1], 80);
  EXPECT_NE(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 3), std::vector<std::uint8_t>(buf.begin() + mid, buf.begin() + mid + 3));

  std::vector<std::uint8_t> small(64 * 48 * 3, 0);
  EXPECT_EQ(normal(rt, 1, small.data(), small.size()), 1);
  // At least one byte is no longer zero, so camera 1 was drawn.
  EXPECT_NE(std::count(small.begin(), small.end(), 0), static_cast<long>(small.size()));

  // Refusals: a length that does not match, a camera out of range, an unknown handle, a null buffer.
  EXPECT_EQ(board(rt, 0, 200, buf.data(), buf.size() - 3), -1);
  // 100x100 needs 30000 bytes; 29700 is refused.
  EXPECT_EQ(scaled(rt, 0, 100, 100, buf.data(), 100 * 99 * 3), -1);
  // The cameras are numbered 0 to 2, so 3 is refused.
  EXPECT_EQ(board(rt, 3, 200, buf.data(), buf.size()), -1);
  int not_a_handle = 0;
  // A pointer the library never handed out is refused.
  EXPECT_EQ(normal(&not_a_handle, 0, small.data(), small.size()), -1);
  EXPECT_EQ(normal(rt, 0, nullptr, small.size()), -1);

  // A camera switched off through the control folder has no preview.
  sim.act(Json{{"camera", {{"index", 1}, {"opened", false}}}});
  // The switched-off camera gives 0 while camera 0 still draws and returns 1.
  EXPECT_EQ(normal(rt, 1, small.data(), small.size()), 0);
  EXPECT_EQ(normal(rt, 0, small.data(), small.size()), 1);
}

// kv77_capture_jpeg_lens encodes only frames that media_frames has announced. The test starts the
// board, takes two announcements and encodes the newest frame of camera 2.
TEST(NativeSimExports, LensCaptureEncodesAnnouncedFramesAsJpeg) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  auto jpeg = lib.fn<JpegFn>("kv77_capture_jpeg_lens");
  std::vector<std::uint8_t> buf(4 * 1024 * 1024, 0);

  // No frame announced yet.
  EXPECT_EQ(jpeg(0, 1, 320, 240, 0.0, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size()), -6);

  lib.start(Json{{"width", 320}, {"height", 240}});
  // Each media_frames reply has one entry per camera, and every camera's number grows between the
  // two calls.
  const Json first = lib.call(Json{{"command", "media_frames"}});
  const Json second = lib.call(Json{{"command", "media_frames"}});
  ASSERT_TRUE(first.is_array());
  ASSERT_EQ(first.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(first[i]["number"].is_number_integer());
    ASSERT_TRUE(second[i]["timestamp"].is_number());
    EXPECT_GT(second[i]["number"].get<std::int64_t>(), first[i]["number"].get<std::int64_t>());
  }
  // The second announcement's number and timestamp for camera 2 are the ones encoded below.
  const auto frame = static_cast<std::int32_t>(second[2]["number"].get<std::int64_t>());
  const double ts = second[2]["timestamp"].get<double>();

  const std::int32_t n = jpeg(2, frame, 320, 240, ts, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size());
  ASSERT_GT(n, 4);
  // A JPEG starts with FF D8 and ends with FF D9. n is the encoded length, so the end marker sits
  // at n-2 and n-1.
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xD8);
  EXPECT_EQ(buf[static_cast<std::size_t>(n) - 2], 0xFF);
  EXPECT_EQ(buf[static_cast<std::size_t>(n) - 1], 0xD9);

  // A rectified picture (matrix and lens given) is a JPEG too.
  const double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double k[9] = {500, 0, 160, 0, 500, 120, 0, 0, 1};
  const double dist[5] = {0, 0, 0, 0, 0};
  const std::int32_t r = jpeg(2, frame, 320, 240, ts, matrix, k, dist, 300.0, buf.data(), buf.size());
  ASSERT_GT(r, 4);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xD8);

  // A frame not announced yet, a too small buffer, and bad sizes.
  EXPECT_EQ(jpeg(2, frame + 1, 320, 240, ts, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size()), -6);
  EXPECT_EQ(jpeg(2, 0, 320, 240, ts, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size()), -6);
  // A 16-byte buffer cannot hold the JPEG: -3.
  EXPECT_EQ(jpeg(2, frame, 320, 240, ts, nullptr, nullptr, nullptr, 255.0, buf.data(), 16), -3);
  EXPECT_EQ(jpeg(3, frame, 320, 240, ts, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size()), -1);
  // Width 4097 is refused with -1 while 320 is accepted.
  EXPECT_EQ(jpeg(2, frame, 4097, 240, ts, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size()), -1);
}

// Returned text pointers survive concurrent calls. The abi pointer taken before the threads still
// reads the same text afterwards, and every runtime reply parses.
TEST(NativeSimExports, ReturnedTextStaysValidWhileOtherThreadsCall) {
  TempDir dir;
  SimLib lib(KV77_SIM_LIB, dir.path());
  void* rt = lib.runtime();
  auto call = lib.fn<CallFn>("kv77_runtime_call");
  auto jpeg = lib.fn<JpegFn>("kv77_capture_jpeg_lens");
  // start() makes the board run, so media_frames has frames to announce.
  lib.start();
  const char* abi = lib.fn<TextFn>("kv77_abi_info")();
  const std::string abi_copy = abi;

  std::atomic<int> bad{0};
  std::thread runtime_thread([&] {
    for (int i = 0; i < 200; ++i) {
      // Alternates status and media_frames, 100 of each; a null or unparsable reply counts as bad.
      const char* r = call(rt, i % 2 == 0 ? R"({"command":"status"})" : R"({"command":"media_frames"})");
      if (r == nullptr || !parse_json(r)) ++bad;
    }
  });
  std::thread media_thread([&] {
    std::vector<std::uint8_t> buf(1 << 20);
    for (int i = 0; i < 40; ++i) {
      // Frame 1 may not be announced yet, so -6 is accepted. Any other result must be at least 4
      // bytes starting with FF D8, and any other negative value counts as bad.
      const std::int32_t n = jpeg(0, 1, 160, 120, 0.0, nullptr, nullptr, nullptr, 255.0, buf.data(), buf.size());
      if (n != -6 && (n < 4 || buf[0] != 0xFF || buf[1] != 0xD8)) ++bad;
      (void)lib.fn<TextFn>("kv77_capture_enumerate")();
    }
  });
  runtime_thread.join();
  media_thread.join();
  EXPECT_EQ(bad.load(), 0);
  // The abi text is compared after both threads have made their calls.
  EXPECT_EQ(std::string(abi), abi_copy);
}

}  // namespace
}  // namespace kv77::simtest
