/*
 * Tests upload_calibration_sample, which sends a sample's three camera pictures and its metadata
 * as four requests, each with a bearer token from the saved session, a base64 X-Report-Path and an
 * octet-stream content type. The fixture builds a temporary data folder, saves a session into it
 * on request, and fills a sample folder inside profile 4711 with three pictures of 101 to 103
 * bytes. Its sender records every call and answers from replies in order, 200 once they run out.
 * The cases cover the report path, missing or unreadable sessions, the size limit, refused status
 * codes, non-regular files and whether the sample lies inside the account's own profile.
 */
#include "cloud/calibration_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.hpp"
#include "preferences/profile.hpp"
#include "preferences/session_file.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "upload-token-0123456789abcdef";
// Fixed so that the expected report paths can be written out in full.
const std::string kUploadId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Call {
  std::vector<HttpHeader> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (h.name == name) return h.value;
    return "<none>";
  }
};

// Collects six bits per character and emits a byte once eight or more are buffered; for example
// QQ== gives buffer 16 after the first Q, then 1040 with 12 bits, and (1040 >> 4) & 0xFF is 65,
// the byte A; it stops at the first padding sign.
std::string decode_base64(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    buf = (buf << 6) | static_cast<unsigned>(abc.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

struct UploadTest : ::testing::Test {
  fs::path root;
  fs::path data, keys, sample;
  std::vector<Call> calls;
  std::vector<Result<std::uint16_t>> replies;  // answered in order; 200 when none is left
  // Counts make_sender calls; an upload that fails before sending must leave it unchanged.
  int senders_made = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/kv77-upload-XXXXXX";
    root = ::mkdtemp(tmpl);
    data = root / "data";
    keys = root / "keys";
    sample = profile_dir(data, "4711").value() / "calibrations" / "sample-1";
    fs::create_directories(sample);
    // Camera n gets 100 + n copies of the digit n, so camera 2's picture is 102 bytes of '2'.
    for (int cam = 1; cam <= 3; ++cam) picture(cam, std::string(100 + static_cast<std::size_t>(cam), static_cast<char>('0' + cam)));
  }
  void TearDown() override { fs::remove_all(root); }

  void picture(int cam, const std::string& bytes) {
    std::ofstream(sample / ("CAM_" + std::to_string(cam) + ".png"), std::ios::binary | std::ios::trunc) << bytes;
  }
  // A failed ASSERT here returns from this helper only; the test goes on.
  void signed_in() { ASSERT_TRUE(save_session(data, kToken, keys)); }

  CalibrationUploadEnv env() {
    CalibrationUploadEnv e;
    e.key_dir = keys;
    e.upload_id = [] { return kUploadId; };
    e.make_sender = [this] {
      ++senders_made;
      // After the push, calls.size() is the 1-based call number, so call k takes replies[k - 1].
      return [this](std::vector<HttpHeader> headers, std::string body) -> Result<std::uint16_t> {
        calls.push_back({std::move(headers), std::move(body)});
        if (calls.size() <= replies.size()) return replies[calls.size() - 1];
        return std::uint16_t{200};
      };
    };
    return e;
  }
  Status upload(const Json& metadata = Json{{"created_day", "2026-10-01"}, {"camera", 2}}) {
    return upload_calibration_sample(data, sample, metadata, env());
  }
  std::vector<std::string> report_paths() const {
    std::vector<std::string> out;
    // The header is base64; decoding it makes the expected paths readable.
    for (const auto& c : calls) out.push_back(decode_base64(c.header("X-Report-Path")));
    return out;
  }
};

TEST_F(UploadTest, FourRequestsInOrder) {
  signed_in();
  const Json metadata{{"created_day", "2026-10-01"}, {"camera", 2}, {"reason", "Kalibrierung abgelehnt"}};
  ASSERT_TRUE(upload(metadata));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(senders_made, 1);
  for (int cam = 1; cam <= 3; ++cam) {
    EXPECT_EQ(calls[cam - 1].body, std::string(100 + static_cast<std::size_t>(cam), static_cast<char>('0' + cam)));
  }
  // Keys come out sorted (camera, created_day, reason), not in the order the metadata was written,
  // with two-space indentation.
  EXPECT_EQ(calls[3].body, to_pretty(metadata));
  EXPECT_EQ(calls[3].body.back(), '}');  // no line end after the closing brace
  EXPECT_EQ(calls[3].body, "{\n  \"camera\": 2,\n  \"created_day\": \"2026-10-01\",\n  \"reason\": \"Kalibrierung abgelehnt\"\n}");
  for (const auto& c : calls) {
    ASSERT_EQ(c.headers.size(), 3u);
    EXPECT_EQ(c.headers[0].name, "Authorization");
    EXPECT_EQ(c.headers[0].value, "Bearer " + kToken);
    EXPECT_EQ(c.headers[1].name, "X-Report-Path");
    EXPECT_EQ(c.headers[2].name, "Content-Type");
    EXPECT_EQ(c.headers[2].value, "application/octet-stream");
  }
  // The four paths differ only in the file name at the end.
  const std::string folder = "calibration-samples/2026-10-01/" + kUploadId + "/";
  // Pictures first, in camera order, then meta.json, all under the same created_day and upload id
  // folder.
  EXPECT_EQ(report_paths(), (std::vector<std::string>{folder + "CAM_1.png", folder + "CAM_2.png", folder + "CAM_3.png",
                                                      folder + "meta.json"}));
  EXPECT_EQ(calls[3].header("X-Report-Path"), base64_encode(folder + "meta.json"));
}

// A missing or non-string created_day becomes unknown in the path; an empty string is used as it
// stands, leaving an empty path segment.
TEST_F(UploadTest, CreatedDayOtherThanText) {
  signed_in();
  ASSERT_TRUE(upload(Json{{"camera", 1}}));
  for (const auto& p : report_paths()) EXPECT_TRUE(p.starts_with("calibration-samples/unknown/" + kUploadId + "/")) << p;
  calls.clear();
  ASSERT_TRUE(upload(Json{{"created_day", 20261001}}));
  EXPECT_TRUE(report_paths()[0].starts_with("calibration-samples/unknown/"));
  calls.clear();
  ASSERT_TRUE(upload(Json{{"created_day", ""}}));
  EXPECT_EQ(report_paths()[0], "calibration-samples//" + kUploadId + "/CAM_1.png");
  EXPECT_EQ(calibration_report_path(Json::array(), "u", "meta.json"), "calibration-samples/unknown/u/meta.json");
}

// Without a session file the upload fails before any sender is made.
TEST_F(UploadTest, NoSessionFileMakesNoCall) {
  const Status r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Keine Sitzung");
  EXPECT_EQ(senders_made, 0);
  EXPECT_TRUE(calls.empty());
}

// An unreadable session file fails with some other error, also before any sender is made.
TEST_F(UploadTest, UnreadableSessionFileMakesNoCall) {
  fs::create_directories(data);
  std::ofstream(data / "session.dpapi") << "not a protected blob";
  const Status r = upload();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message, "Keine Sitzung");
  EXPECT_EQ(senders_made, 0);
}

// The system's error text comes through; all three pictures are read before the first request.
TEST_F(UploadTest, MissingThirdPictureSendsNothing) {
  signed_in();
  fs::remove(sample / "CAM_3.png");
  const Status r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  EXPECT_TRUE(calls.empty());
}

// The limit is inclusive: exactly kMaxSamplePictureBytes, one byte under 12 MiB, is sent whole,
// while one byte more is refused before any request.
TEST_F(UploadTest, SizeLimit) {
  signed_in();
  const std::string largest(kMaxSamplePictureBytes, 'x');
  ASSERT_EQ(largest.size(), 12'582'911u);
  picture(1, largest);
  ASSERT_TRUE(upload());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].body.size(), 12'582'911u);
  EXPECT_EQ(calls[0].body, largest);

  calls.clear();
  picture(2, largest + "y");
  const Status r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Bild zu groß");
  EXPECT_TRUE(calls.empty());  // camera 1 was read, but nothing is sent before all three are read
}

// A refusal stops the upload at that request and leaves the saved session in place.
TEST_F(UploadTest, RefusalStopsAndKeepsTheSession) {
  signed_in();
  replies = {std::uint16_t{401}};
  Status r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Upload abgelehnt: 401");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(fs::exists(data / "session.dpapi"));
  EXPECT_EQ(load_session(data, keys).value(), kToken);

  calls.clear();
  // 201 and 299 count as success, so the third request, answered 413, is the last.
  replies = {std::uint16_t{201}, std::uint16_t{299}, std::uint16_t{413}};
  r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Upload abgelehnt: 413");
  EXPECT_EQ(calls.size(), 3u);

  calls.clear();
  replies = {std::uint16_t{200}, std::unexpected(Error("Connection refused"))};
  r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Connection refused");
  EXPECT_EQ(calls.size(), 2u);

  calls.clear();
  // 199 and 300 are both refused, so only statuses 200 to 299 succeed.
  replies = {std::uint16_t{199}};
  EXPECT_EQ(upload().error().message, "Upload abgelehnt: 199");
  calls.clear();
  replies = {std::uint16_t{300}};
  EXPECT_EQ(upload().error().message, "Upload abgelehnt: 300");
}

TEST_F(UploadTest, NoRegularFileInPlaceOfAPicture) {
  signed_in();
  // A FIFO without a writer: refused at once, never waited on.
  fs::remove(sample / "CAM_2.png");
  // A FIFO in place of camera 2's picture, with no writer; the 5 s bound shows the upload does not
  // block opening it.
  ASSERT_EQ(::mkfifo((sample / "CAM_2.png").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  Status r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Bild ist keine reguläre Datei");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(calls.empty());
  // A link to a device (or to anything): not followed.
  fs::remove(sample / "CAM_2.png");
  // The link is refused with the loop error rather than followed to the device.
  fs::create_symlink("/dev/zero", sample / "CAM_2.png");
  r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too many levels of symbolic links");
  // A folder.
  fs::remove(sample / "CAM_2.png");
  // A folder in the picture's place fails with the system's error text.
  fs::create_directory(sample / "CAM_2.png");
  EXPECT_EQ(upload().error().message, "Is a directory");
  EXPECT_TRUE(calls.empty());
}

TEST_F(UploadTest, DeviceInPlaceOfAPicture) {
  // /dev/zero read directly (no link): a character device is refused before any byte is read.
  auto r = read_sample_picture("/dev/zero");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Bild ist keine reguläre Datei");
}

// The byte limit is inclusive: 3 bytes pass a limit of 3 and fail a limit of 2; an empty file
// passes a limit of 0.
TEST_F(UploadTest, ReadPictureBounded) {
  picture(1, "abc");
  EXPECT_EQ(read_sample_picture(sample / "CAM_1.png", 3).value(), "abc");
  EXPECT_EQ(read_sample_picture(sample / "CAM_1.png", 2).error().message, "Bild zu groß");
  picture(1, "");
  EXPECT_EQ(read_sample_picture(sample / "CAM_1.png", 0).value(), "");
}

// The sample folder must lie below the account's own profile; every refused case here fails before
// a sender is made, which is why senders_made stays 1.
TEST_F(UploadTest, OnlyASampleOfTheAccountsOwnProfile) {
  signed_in();
  auto for_account = [this](const std::string& account, const fs::path& folder) {
    CalibrationUploadEnv e = env();
    e.account_id = account;
    return upload_calibration_sample(data, folder, Json{{"created_day", "2026-10-01"}}, e);
  };
  ASSERT_TRUE(for_account("4711", sample));
  EXPECT_EQ(calls.size(), 4u);
  calls.clear();

  // Another account's sample, also reached through ".." or a link inside the own profile.
  Status r = for_account("4712", sample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Probenordner liegt nicht im Profil des Kontos");
  const fs::path own = profile_dir(data, "4712").value();
  fs::create_directories(own / "calibrations");
  // A path that starts in 4712's profile and climbs out with .. into the 4711 sample.
  EXPECT_EQ(for_account("4712", own / ".." / sample.lexically_relative(own.parent_path())).error().message,
            "Probenordner liegt nicht im Profil des Kontos");
  fs::create_directory_symlink(sample, own / "calibrations" / "linked");
  EXPECT_EQ(for_account("4712", own / "calibrations" / "linked").error().message,
            "Probenordner liegt nicht im Profil des Kontos");
  // The profile folder itself is no sample folder; a folder outside the data folder neither.
  EXPECT_EQ(for_account("4711", profile_dir(data, "4711").value()).error().message,
            "Probenordner liegt nicht im Profil des Kontos");
  EXPECT_EQ(for_account("4711", root).error().message, "Probenordner liegt nicht im Profil des Kontos");
  EXPECT_EQ(for_account("4711", sample / "missing").error().message, "No such file or directory");
  // An empty account id fails with the sign-in error even though a session is saved.
  EXPECT_EQ(for_account("", sample).error().message, "Bitte zuerst anmelden");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(senders_made, 1);  // only the first upload came as far as the client
}

// No session is saved in this test, so both thread entry points end on their own without reporting
// anything.
TEST_F(UploadTest, ThreadBodyDropsTheOutcome) {
  // No session here: the thread ends by itself, nothing is reported or thrown.
  std::thread t(calibration_upload_thread, data, sample, Json{{"created_day", "2026-10-01"}});
  t.join();
  std::thread u(calibration_upload_thread_for_account, data, std::string("4712"), sample, Json::object());
  u.join();
  SUCCEED();
}

}  // namespace
}  // namespace kv77
