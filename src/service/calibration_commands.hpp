#pragma once
// The calibration commands: empty-board snapshots into the account's calibration folders, the
// runtime's calibration, saving and activating a calibration, and the start of the calibration
// sample upload after a rejected calibration.
#include <cstdint>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "service/cloud_link.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// True for "quick_snapshot", "calibration_snapshot", "manual_calibration", "calibrate",
// "calibration_save" and "activate_calibration".
bool is_calibration_command(const std::string& command);

// Runs one of them for the account of the dispatcher's cloud state copy. The request is changed
// in place where a key is added before it goes to the runtime.
Result<Json> run_calibration_command(ServiceState& state, Json& request, const std::string& command,
                                     const CloudStateCopy& cloud);

// The UTC date of Unix seconds as "YYYY-MM-DD" (year at least four digits); times before 1970
// count as 1970-01-01.
std::string iso_date_from_unix_seconds(std::int64_t seconds);

// Today's UTC date of the clock.
std::string today_iso_date(const Clock& clock = system_clock());

// The description handed to the upload of a rejected calibration's pictures.
Json calibration_sample_metadata(const Json& calibrate_reply, const Json& runtime_config,
                                 const std::string& created_day);

// A remembered calibration sample belongs to the account that took it: it is forgotten once that
// account is signed out or another account is signed in. Called every main-loop turn.
void forget_calibration_sample_of_other_account(ServiceState& state);

}  // namespace kv77
