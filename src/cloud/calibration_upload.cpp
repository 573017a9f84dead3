/*
 * Uploads a calibration sample's three camera pictures and its description to the cloud.
 * upload_calibration_sample first optionally checks that the sample lies inside the signed-in
 * account's profile and loads the session's bearer token. It reads every picture through
 * read_sample_picture, which caps the size, then sends one POST per file with the file's cloud
 * path in a base64 header. The thread entry points run one upload and drop its result and any
 * exception.
 */
#include "cloud/calibration_upload.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.hpp"
#include "net/cloud_http.hpp"
#include "preferences/profile.hpp"
#include "preferences/session_file.hpp"

namespace kv77 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSession = "Keine Sitzung";
constexpr std::string_view kPictureTooLarge = "Bild zu groß";
constexpr std::string_view kUploadRefused = "Upload abgelehnt: ";
constexpr std::string_view kNotRegular = "Bild ist keine reguläre Datei";

// One client is made per sender and shared by every request it sends.
ReportFileSender https_sender() {
  auto client = std::make_shared<CloudClient>(make_cloud_client(kCalibrationUploadTimeout));
  return [client](std::vector<HttpHeader> headers, std::string body) -> Result<std::uint16_t> {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = client->base_url + std::string(kBoardReportFilePath);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.discard_body = true;  // only the status counts; the reply body is never waited for
    auto reply = client->http.send(request);
    if (!reply) return fail(reply.error().error);
    return reply->status;
  };
}

// Owns a descriptor and closes it on every return path of read_sample_picture; a negative value is
// never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// For example, metadata without a text "created_day" and upload id "u" give
// "calibration-samples/unknown/u/CAM_1.png".
std::string calibration_report_path(const Json& metadata, std::string_view upload_id, std::string_view file_name) {
  std::string day = "unknown";
  if (metadata.is_object()) {
    const auto it = metadata.find("created_day");
    if (it != metadata.end() && it->is_string()) day = it->get<std::string>();
  }
  return "calibration-samples/" + day + "/" + std::string(upload_id) + "/" + std::string(file_name);
}

Result<std::string> read_sample_picture(const fs::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO in the picture's place cannot hold the thread at the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  // With O_NOFOLLOW, a symbolic link as the picture itself fails here.
  if (fd.get() < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
  // A file of exactly limit bytes passes; one byte more fails here.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return fail(std::string(kPictureTooLarge));

  std::string bytes;
  // One byte more than the stated size, so a file that did not grow reaches its end-of-file read
  // without a resize.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      // The file grew since fstat: read on, but never more than one byte past the limit.
      if (bytes.size() > limit) return fail(std::string(kPictureTooLarge));
      // For example, with limit 1000 and a buffer of 101, the next size is min(1001, 4298) = 1001,
      // one byte past the limit.
      bytes.resize(std::min(limit + 1, bytes.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // Checked after every read, so a file that grew past the limit fails even without a resize.
    if (used > limit) return fail(std::string(kPictureTooLarge));
  }
  bytes.resize(used);
  return bytes;
}

Status check_sample_folder_of_account(const fs::path& data_folder, std::string_view account_id,
                                      const fs::path& sample_folder) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  std::error_code ec;
  // The profile need not exist (then nothing lies inside it); the sample folder must.
  const fs::path real_profile = fs::weakly_canonical(*profile, ec);
  if (ec) return fail(ec.message());
  // canonical resolves links and fails if the sample folder is missing, so a link pointing out of
  // the profile is compared by its target.
  const fs::path real_sample = fs::canonical(sample_folder, ec);
  if (ec) return fail(ec.message());
  if (!path_within(real_profile, real_sample)) return fail(std::string(kSampleOutsideProfile));
  return {};
}

Status upload_calibration_sample(const fs::path& data_folder, const fs::path& sample_folder, const Json& metadata,
                                 const CalibrationUploadEnv& env) {
  // Decision 11: only a sample of the signed-in account's own profile.
  if (env.account_id) {
    // Without an account id, no folder check is made.
    if (auto st = check_sample_folder_of_account(data_folder, *env.account_id, sample_folder); !st) return st;
  }
  // 1. The session token.
  const auto key_dir = env.key_dir ? env.key_dir
                                   : (settings().key_dir ? std::optional<fs::path>(*settings().key_dir) : std::nullopt);
  auto token = load_session(data_folder, key_dir);
  if (!token) return fail(token.error());
  // The load succeeded but found no stored session.
  if (!token->has_value()) return fail(std::string(kNoSession));
  auto bearer = bearer_header(**token);
  if (!bearer) return fail(bearer.error());

  // 2. The client.
  const ReportFileSender send = env.make_sender ? env.make_sender() : https_sender();

  // 3. The upload's folder on the cloud side.
  const std::string upload_id = env.upload_id ? env.upload_id() : uuid_v4();

  // 4. Every picture is read before anything is sent.
  struct File {
    std::string name;
    std::string bytes;
  };
  // Reading all three pictures first means that a missing or oversized picture stops the upload
  // before any request is sent.
  std::vector<File> files;
  for (int camera = 1; camera <= 3; ++camera) {
    const std::string name = "CAM_" + std::to_string(camera) + ".png";
    auto bytes = read_sample_picture(sample_folder / name);
    if (!bytes) return fail(bytes.error());
    files.push_back({name, std::move(*bytes)});
  }
  // 5. The description.
  files.push_back({"meta.json", to_pretty(metadata)});

  // 6. One request per file, in order; the first failure ends the upload.
  for (auto& file : files) {
    std::vector<HttpHeader> headers{
        *bearer,
        {"X-Report-Path", base64_encode(calibration_report_path(metadata, upload_id, file.name))},
        {"Content-Type", "application/octet-stream"},
    };
    // The bytes are moved into the request, so the list of files cannot be sent a second time.
    auto status = send(std::move(headers), std::move(file.bytes));
    if (!status) return fail(status.error());
    // Only 2xx counts; for example, a 413 gives the refusal text followed by "413".
    if (*status < 200 || *status > 299) return fail(std::string(kUploadRefused) + std::to_string(*status));
  }
  return {};
}

Status upload_calibration_sample(const fs::path& data_folder, const fs::path& sample_folder, const Json& metadata) {
  // Uses the default environment: no account check, the settings' key folder, the HTTPS sender and
  // a random upload id.
  return upload_calibration_sample(data_folder, sample_folder, metadata, CalibrationUploadEnv{});
}

void calibration_upload_thread_for_account(fs::path data_folder, std::string account_id, fs::path sample_folder,
                                           Json metadata) {
  // Every exception is caught here, so none leaves this function.
  try {
    CalibrationUploadEnv env;
    env.account_id = std::move(account_id);
    (void)upload_calibration_sample(data_folder, sample_folder, metadata, env);
  } catch (...) {
    // The outcome of an upload is dropped, whatever it is.
  }
}

void calibration_upload_thread(fs::path data_folder, fs::path sample_folder, Json metadata) {
  // The same as the account variant, but with no profile check.
  try {
    (void)upload_calibration_sample(data_folder, sample_folder, metadata);
  } catch (...) {
    // The outcome of an upload is dropped, whatever it is.
  }
}

}  // namespace kv77
