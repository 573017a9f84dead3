#pragma once
// Matching stored camera bindings against the capture device list
// {"devices":[{"dshow_index","device_path","moniker","name"}, ...]}.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// Whether the device object is the camera the binding text names:
// "path=<device path or moniker>" (ASCII case ignored), "usb=<vid>:<pid>" (found in the device
// path, case ignored), or "<index> | <name>" (both exact).
bool camera_binding_matches(std::string_view binding, const Json& device);

// The "dshow_index" (decimal text) of the one device the binding names. Errors:
// "Ungültige Kamerazuordnung" (binding not a text), "Kameraliste fehlt" (no device array),
// "Gespeicherte Kamera fehlt oder ist nicht eindeutig: <binding>" (none or several match),
// "Kameraindex fehlt" (the match has no non-negative integer index).
Result<std::string> resolve_camera_binding(const Json& device_list, const Json& binding);

// Resolves every binding of the array in order (a value that is not an array gives []);
// the first failure is returned.
// The result is the array of index texts.
Result<Json> resolve_camera_bindings(const Json& device_list, const Json& bindings);

}  // namespace kv77
