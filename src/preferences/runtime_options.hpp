#pragma once
// The runtime options stored in the preferences: the validated patch from the desktop
// application, and the values a board start passes to the runtime.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/settings.hpp"
#include "preferences/profile.hpp"

namespace kv77 {

// The options a board start takes from the preferences, defaults filled in.
struct RuntimeOptions {
  bool dart_3d = true;
  bool lock_camera = true;
  bool auto_realign = true;
  bool plant_mode = false;
  bool adaptive_threshold = false;
  std::uint64_t settle_ms = 200;
};

// Applies the patch's boolean options and a "settle_ms" of 100 or 200 to the preferences and saves
// them (also when nothing applied). Returns the object of the keys applied. A non-negative integer
// "settle_ms" other than 100 or 200 fails with "Ruhezeit nur 100 oder 200 ms" and saves nothing.
Result<Json> save_runtime_options(const DataFolder& data_folder, std::string_view account_id, const Json& patch);

// The options for a board start of `account_id`: each stored value of the right type, else its
// default. The stored "adaptive_threshold" counts only for the administrator account.
RuntimeOptions start_runtime_options(const Json& preferences, std::string_view account_id,
                                     std::string_view admin_account = settings().admin_account);

}  // namespace kv77
