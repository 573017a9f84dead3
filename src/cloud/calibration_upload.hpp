#pragma once
// Upload of a rejected calibration's raw pictures and its description to the cloud's board reports.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "net/https_client.hpp"

namespace kv77 {

// Sends "CAM_1.png" to "CAM_3.png" of the sample folder and "meta.json"; nothing or the first error.
Status upload_calibration_sample(const std::filesystem::path& data_folder, const std::filesystem::path& sample_folder,
                                 const Json& metadata);

// Thread body: one upload, its result dropped.
void calibration_upload_thread(std::filesystem::path data_folder, std::filesystem::path sample_folder, Json metadata);

// Decision 11: the same upload for the signed-in account `account_id`, made only when the sample
// folder lies inside that account's own profile folder (links resolved); otherwise nothing is
// read or sent. This is the form the dispatcher's hook should start.
void calibration_upload_thread_for_account(std::filesystem::path data_folder, std::string account_id,
                                           std::filesystem::path sample_folder, Json metadata);

// -- The pieces of an upload, also used by tests.

inline constexpr std::string_view kSampleOutsideProfile = "Probenordner liegt nicht im Profil des Kontos";

// Decision 11: nothing, or "Probenordner liegt nicht im Profil des Kontos" when the sample folder
// (with every link resolved) does not lie strictly inside the account's profile folder; the
// system's text when either cannot be resolved; "Bitte zuerst anmelden" for an empty account id.
Status check_sample_folder_of_account(const std::filesystem::path& data_folder, std::string_view account_id,
                                      const std::filesystem::path& sample_folder);

inline constexpr std::string_view kBoardReportFilePath = "/api/board-reports/file";
// Largest picture that is uploaded.
inline constexpr std::size_t kMaxSamplePictureBytes = 12'582'911;
// Time-out of each whole upload call.
inline constexpr std::chrono::milliseconds kCalibrationUploadTimeout{60'000};

// POSTs one file's bytes with the given headers to the board reports; the reply's status, or the
// client's error when no reply arrived.
using ReportFileSender = std::function<Result<std::uint16_t>(std::vector<HttpHeader> headers, std::string body)>;

// What an upload uses from outside; the defaults are the real ones.
struct CalibrationUploadEnv {
  std::optional<std::filesystem::path> key_dir;  // session protection key folder; none: the setting's
  // Made after the session was loaded; none: an HTTPS client to the cloud, 60 s per call.
  std::function<ReportFileSender()> make_sender;
  std::function<std::string()> upload_id;        // none: a random version-4 UUID
  // When set, the upload is made only for a sample folder inside this account's profile
  // (check_sample_folder_of_account, before anything else).
  std::optional<std::string> account_id;
};

Status upload_calibration_sample(const std::filesystem::path& data_folder, const std::filesystem::path& sample_folder,
                                 const Json& metadata, const CalibrationUploadEnv& env);

// "calibration-samples/{created day}/{upload id}/{file name}"; the created day is the metadata's
// "created_day" when it is a text, else "unknown".
std::string calibration_report_path(const Json& metadata, std::string_view upload_id, std::string_view file_name);

// Reads a picture whole, at most `limit` bytes ("Bild zu groß" above). Opened without blocking and
// without following a link; anything but a regular file is refused before a byte is read.
Result<std::string> read_sample_picture(const std::filesystem::path& path, std::size_t limit = kMaxSamplePictureBytes);

}  // namespace kv77
