#include "preferences/camera_binding.hpp"

#include <gtest/gtest.h>

namespace kv77 {
namespace {

// Two cameras of the same model (same vid/pid), one other, one with only a moniker.
const Json kDevices = Json::parse(R"({"devices":[
  {"dshow_index":0,"device_path":"\\\\?\\usb#vid_046d&pid_0825&mi_00#7&1a2b#{65e8773d}","moniker":"@device:pnp:m0","name":"Webcam C270"},
  {"dshow_index":1,"device_path":"\\\\?\\USB#VID_046D&PID_0825&MI_00#7&3c4d#{65e8773d}","moniker":"@device:pnp:m1","name":"Webcam C270"},
  {"dshow_index":2,"device_path":"\\\\?\\usb#vid_1bcf&pid_2c9a&mi_00#8&5e6f#{65e8773d}","moniker":"@device:pnp:m2","name":"Board Cam"},
  {"dshow_index":3,"moniker":"@device:sw:virtual","name":"Virtual Cam"},
  {"dshow_index":-4,"device_path":"no-index","name":"Broken"},
  "not a device"
]})");

const std::string kAmbiguous = "Gespeicherte Kamera fehlt oder ist nicht eindeutig: ";

TEST(CameraBinding, ResolvesEachFormAgainstTheDeviceList) {
  struct Case {
    Json binding;
    const char* result;  // index text, or the error text
    bool ok;
  };
  const Case cases[] = {
      // path=: device path (or moniker when there is none), ASCII case ignored, length exact.
      {"path=\\\\?\\usb#vid_046d&pid_0825&mi_00#7&1a2b#{65e8773d}", "0", true},
      {"path=\\\\?\\USB#VID_046D&PID_0825&MI_00#7&1A2B#{65E8773D}", "0", true},
      {"path=\\\\?\\usb#vid_046d&pid_0825&mi_00#7&1a2b#{65e8773d} ", nullptr, false},
      {"path=\\\\?\\usb#vid_046d&pid_0825&mi_00#7&1a2b", nullptr, false},
      {"path=@device:sw:virtual", "3", true},
      {"path=@device:pnp:m0", nullptr, false},  // the moniker counts only without a device path
      {"PATH=@device:sw:virtual", nullptr, false},
      // usb=: vid and pid found anywhere in the device path, case ignored; exactly two parts.
      {"usb=1bcf:2c9a", "2", true},
      {"usb=1BCF:2C9A", "2", true},
      {"usb=046d:0825", nullptr, false},  // two cameras of that model
      {"usb=1bcf", nullptr, false},
      {"usb=1bcf:2c9a:00", nullptr, false},
      {"usb=2c9a:1bcf", nullptr, false},
      // index | name: both exact.
      {"2 | Board Cam", "2", true},
      {"2 | board cam", nullptr, false},
      {"02 | Board Cam", nullptr, false},
      {"2 | Board Cam ", nullptr, false},
      {"2| Board Cam", nullptr, false},
      {"1 | Webcam C270", "1", true},
      {"3 | Virtual Cam", "3", true},
      {"Board Cam", nullptr, false},
      {"", nullptr, false},
      // A match whose index is not a non-negative integer.
      {"path=no-index", "Kameraindex fehlt", false},
  };
  for (const auto& c : cases) {
    const std::string text = c.binding.get<std::string>();
    auto r = resolve_camera_binding(kDevices, c.binding);
    if (c.ok) {
      ASSERT_TRUE(r) << text << ": " << r.error().message;
      EXPECT_EQ(*r, c.result) << text;
    } else {
      ASSERT_FALSE(r) << text << " resolved to " << *r;
      EXPECT_EQ(r.error().message, c.result ? std::string(c.result) : kAmbiguous + text) << text;
    }
  }
}

TEST(CameraBinding, BindingAndListShapes) {
  EXPECT_EQ(resolve_camera_binding(kDevices, Json(2)).error().message, "Ungültige Kamerazuordnung");
  EXPECT_EQ(resolve_camera_binding(kDevices, Json()).error().message, "Ungültige Kamerazuordnung");
  for (const char* list : {R"({})", R"({"devices":{}})", R"([])", R"(null)"}) {
    EXPECT_EQ(resolve_camera_binding(Json::parse(list), Json("2 | Board Cam")).error().message, "Kameraliste fehlt")
        << list;
  }
  EXPECT_EQ(resolve_camera_binding(Json::parse(R"({"devices":[]})"), Json("usb=1:2")).error().message,
            kAmbiguous + "usb=1:2");
  // A large unsigned index comes back as its plain decimal text.
  EXPECT_EQ(*resolve_camera_binding(
                Json::parse(R"({"devices":[{"dshow_index":18446744073709551615,"name":"Big"}]})"),
                Json("18446744073709551615 | Big")),
            "18446744073709551615");
}

TEST(CameraBinding, ResolvesAllBindingsInOrderAndStopsAtTheFirstFailure) {
  auto all = resolve_camera_bindings(
      kDevices, Json::parse(R"(["usb=1bcf:2c9a","path=@device:sw:virtual","1 | Webcam C270"])"));
  ASSERT_TRUE(all);
  EXPECT_TRUE(json_equal(*all, Json::parse(R"(["2","3","1"])")));

  auto failed =
      resolve_camera_bindings(kDevices, Json::parse(R"(["usb=1bcf:2c9a","usb=046d:0825",7])"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kAmbiguous + "usb=046d:0825");
}

TEST(CameraBinding, MatchesDeviceObjectsDirectly) {
  const Json device = kDevices["devices"][2];
  EXPECT_TRUE(camera_binding_matches("usb=1BCF:2c9a", device));
  EXPECT_FALSE(camera_binding_matches("usb=1bcf:2c9a", Json::parse(R"({"moniker":"vid_1bcf&pid_2c9a"})")));
  EXPECT_FALSE(camera_binding_matches("2 | Board Cam", Json::parse(R"({"dshow_index":2.0,"name":"Board Cam"})")));
  EXPECT_FALSE(camera_binding_matches("2 | Board Cam", Json("2 | Board Cam")));
}

}  // namespace
}  // namespace kv77
