/*
 * Decides which entry of a capture device list a stored binding text names, and turns it into that
 * device's "dshow_index" as decimal text. camera_binding_matches picks one of three matchers by
 * the text's prefix. resolve_camera_binding runs it over every device and insists on exactly one
 * hit. resolve_camera_bindings repeats that for each binding and stops at the first failure. Case
 * folding here touches only ASCII letters, so bytes of any other character compare exactly.
 */
#include "preferences/camera_binding.hpp"

#include <optional>

namespace kv77 {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Returns a pointer into the device object, valid only while that object lives. It is null when
// the device is not an object, or when the key is absent or not a string.
const std::string* text_member(const Json& device, std::string_view key) {
  if (!device.is_object()) return nullptr;
  auto it = device.find(key);
  if (it == device.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool matches_path(std::string_view wanted, const Json& device) {
  const std::string* target = text_member(device, "device_path");
  // The moniker is consulted only when there is no string "device_path", so a device whose path
  // differs is never matched by its moniker.
  if (target == nullptr) target = text_member(device, "moniker");
  return target != nullptr && equal_ignoring_ascii_case(wanted, *target);
}

bool matches_usb(std::string_view ids, const Json& device) {
  const auto colon = ids.find(':');
  // Exactly one colon is required: "046d:0825" looks for "vid_046d" and "pid_0825" anywhere in the
  // lowered path, in either order, while "046d" or "a:b:c" never match.
  if (colon == std::string_view::npos || ids.find(':', colon + 1) != std::string_view::npos) return false;
  const std::string* path = text_member(device, "device_path");
  if (path == nullptr) return false;
  const std::string haystack = ascii_lowered(*path);
  const std::string vid = "vid_" + ascii_lowered(ids.substr(0, colon));
  const std::string pid = "pid_" + ascii_lowered(ids.substr(colon + 1));
  return haystack.find(vid) != std::string::npos && haystack.find(pid) != std::string::npos;
}

bool matches_index_and_name(std::string_view binding, const Json& device) {
  static constexpr std::string_view kSeparator = " | ";
  const auto sep = binding.find(kSeparator);
  if (sep == std::string_view::npos) return false;
  const auto index = json_non_negative_int(device, "dshow_index");
  const std::string* name = text_member(device, "name");
  // The index is compared as text, so "3 | Cam" matches dshow_index 3 but "03 | Cam" does not. The
  // part after the first " | " must equal the name exactly, including case.
  return index && name != nullptr && std::to_string(*index) == binding.substr(0, sep) &&
         *name == binding.substr(sep + kSeparator.size());
}

}  // namespace

bool camera_binding_matches(std::string_view binding, const Json& device) {
  if (binding.starts_with("path=")) return matches_path(binding.substr(5), device);
  if (binding.starts_with("usb=")) return matches_usb(binding.substr(4), device);
  return matches_index_and_name(binding, device);
}

Result<std::string> resolve_camera_binding(const Json& device_list, const Json& binding) {
  if (!binding.is_string()) return fail("Ungültige Kamerazuordnung");
  const auto& text = binding.get_ref<const std::string&>();
  if (!device_list.is_object()) return fail("Kameraliste fehlt");
  auto devices = device_list.find("devices");
  if (devices == device_list.end() || !devices->is_array()) return fail("Kameraliste fehlt");

  // Every device is checked rather than stopping at the first hit, so a binding that matches two
  // devices fails instead of picking one.
  const Json* found = nullptr;
  std::size_t count = 0;
  for (const auto& device : *devices) {
    if (camera_binding_matches(text, device)) {
      found = &device;
      ++count;
    }
  }
  if (count != 1) return fail("Gespeicherte Kamera fehlt oder ist nicht eindeutig: " + text);
  const auto index = json_non_negative_int(*found, "dshow_index");
  if (!index) return fail("Kameraindex fehlt");
  return std::to_string(*index);
}

Result<Json> resolve_camera_bindings(const Json& device_list, const Json& bindings) {
  Json indexes = Json::array();
  // A bindings value that is not an array yields an empty array, not an error.
  if (!bindings.is_array()) return indexes;
  for (const auto& binding : bindings) {
    auto index = resolve_camera_binding(device_list, binding);
    if (!index) return fail(index.error());
    indexes.push_back(*index);
  }
  return indexes;
}

}  // namespace kv77
