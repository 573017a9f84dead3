/*
 * Drives the updater's workers on the test thread against a scripted cloud and a temporary data
 * folder. run_update_check fetches and validates an offer into the shared state,
 * run_update_download streams the chosen package into the "updates" folder, and
 * prepare_update_install checks the stored file again before handing over its path. Status text,
 * flags and the files left on disk are read back through build_update_status and a folder listing.
 * Workers clear the busy flag at their end, so tests first set it as a starter would. The
 * environment's callbacks read the fixture's token and version folder at call time, so tests can
 * change them between runs.
 */
#include "updates/updater.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "updates/update_files.hpp"
#include "updates/update_offer.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A cloud whose replies the test sets: the check and manifest bodies, the HEAD's
// Content-Disposition, and a download body fed in blocks with an optional failure after them.
class FakeCloud final : public UpdateCloud {
 public:
  // The default check reply offers no update.
  Result<std::string> check_body = std::string(R"({"update_available":false})");
  // The disposition a check's HEAD request returns; none unless a test sets it.
  Result<std::optional<std::string>> disposition = std::optional<std::string>();
  // Body for "?manifest=1" requests; while unset those requests fail as an HTTP 404 would.
  std::optional<Result<std::string>> manifest;
  // The disposition handed to on_head at the start of a download.
  std::optional<std::string> download_disposition;
  std::string body;
  // With 65'536-byte blocks a 1'000'000-byte body arrives in 16 blocks, the last holding 1'000'000
  // − 15 × 65'536 = 16'960 bytes.
  std::size_t block = 65'536;
  std::optional<std::string> break_with;  // the transfer fails with this after the body
  // Each request as method and path, plus the token for GETs, so tests can assert which requests
  // were made and in what order.
  mutable std::vector<std::string> calls;

  Result<std::string> get(const std::string& path, const std::string& token, std::size_t) const override {
    calls.push_back("GET " + path + " " + token);
    // Only manifest requests differ; every other GET, the update check included, returns
    // check_body.
    if (path.ends_with("?manifest=1")) return manifest ? *manifest : fail("Server antwortet mit HTTP 404");
    return check_body;
  }
  Result<std::optional<std::string>> head_disposition(const std::string& path, const std::string&) const override {
    calls.push_back("HEAD " + path);
    return disposition;
  }
  Status download(const std::string& path, const std::string&,
                  const std::function<Status(const std::optional<std::string>&)>& on_head,
                  const std::function<Status(std::string_view)>& on_block) const override {
    calls.push_back("DOWNLOAD " + path);
    // A failing on_head ends the transfer before any block is delivered.
    if (auto st = on_head(download_disposition); !st) return st;
    for (std::size_t i = 0; i < body.size(); i += block) {
      // A failing block callback ends the transfer at once and its status is returned.
      if (auto st = on_block(std::string_view(body).substr(i, block)); !st) return st;
    }
    // break_with fails the transfer only after all blocks were delivered, modelling a connection
    // lost after a partial or whole body.
    if (break_with) return fail(*break_with);
    return {};
  }
};

// The disposition the server sends for the full package, quoting the installer name built from the
// version.
std::string setup_disposition(const std::string& version) {
  return "attachment; filename=\"" + full_installer_name(version) + "\"";
}

// Deterministic bytes that differ per seed, so two packages of the same size have different
// digests. `i * 31 % 251` groups as `(i * 31) % 251`; for i = 10 that is 310 % 251 = 59, added to
// the seed and cut to one byte by the cast.
std::string package_bytes(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 31 % 251);
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Each test gets its own data folder; the callbacks capture `this`, so later changes to token_
  // and version_dir_ reach the updater.
  void SetUp() override {
    char tmpl[] = "/tmp/kv77-updater-XXXXXX";
    // mkdtemp rewrites tmpl in place, so data_ is read from tmpl after a successful call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    cloud_ = std::make_shared<FakeCloud>();
    env_.cloud = cloud_;
    env_.load_token = [this](const fs::path&) -> Result<std::optional<std::string>> { return token_; };
    env_.version_dir = [this]() { return version_dir_; };
  }
  void TearDown() override { fs::remove_all(data_); }

  // A fresh updater over the fixture's data folder and environment, holding no offer yet.
  Updater make() { return create_updater(data_, env_); }

  // An Updater that holds a validated offer for `data` as the full package of 0.56.0.
  Updater with_offer(const std::string& data, Json extra = Json::object()) {
    Updater u = make();
    Json offer{{"update_available", true},
               {"version", "0.56.0"},
               {"download_url", "/api/updates/download/0.56.0"},
               {"file_hash", sha256_hex(data)},
               {"file_size", data.size()}};
    // Extra keys replace or add offer members, for example an upper-case file_hash or a "compact"
    // member describing the compact package.
    for (auto& [k, v] : extra.items()) offer[k] = v;
    // Written straight into the shared state, bypassing the check, so download tests need no check
    // reply.
    u.state()->state.offer = offer;
    return u;
  }

  void download(const Updater& u) {
    // Set as a starter would; the worker below runs on this thread with the stored offer and
    // clears the flag when it ends.
    u.busy()->store(true);
    run_update_download(u.data_folder(), *u.state()->copy().offer, u.state(), u.busy(), u.env());
  }

  // Sorted names in the updates folder, so a leftover part file or marker shows in comparisons; a
  // missing folder gives an empty list because the error code stops the iterator from throwing.
  std::vector<std::string> updates_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "updates", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path data_;
  std::shared_ptr<FakeCloud> cloud_;
  UpdaterEnv env_;
  // What load_token returns; an empty optional stands for no session.
  Result<std::optional<std::string>> token_ = std::optional<std::string>("tok");
  // The folder the updater is told it runs from; unset unless a test needs installed files for a
  // compact package.
  std::optional<fs::path> version_dir_;
};

TEST_F(UpdaterTest, StatusBeforeAnyCheck) {
  // The JSON is compared as compact text, so key order and the null version are part of the
  // expected defaults.
  const Json status = build_update_status(make());
  EXPECT_EQ(to_compact(status),
            R"({"available":false,"busy":false,"downloaded":false,"percent":0,)"
            R"("status":"Updates werden nach der Anmeldung geprüft","version":null})");
}

TEST_F(UpdaterTest, CheckStoresTheOfferAndKeepsADownloadOnlyForTheSameOffer) {
  const std::string data = package_bytes(1'000'000, 1);
  Updater u = make();
  Json reply{{"update_available", true},
             {"version", "0.56.0"},
             {"download_url", "/api/updates/download/0.56.0"},
             {"file_hash", sha256_hex(data)},
             {"file_size", data.size()},
             {"notes", "kept"}};
  // The check reply plus a HEAD disposition naming the native setup of 0.56.0;
  // CheckFailuresShowTheirText shows that another name makes the check refuse the offer.
  cloud_->check_body = to_compact(reply);
  cloud_->disposition = std::optional<std::string>(setup_disposition("0.56.0"));
  // Set as the starter of a check would; the status read afterwards shows the worker cleared it.
  u.busy()->store(true);
  run_update_check(data_, u.state(), u.busy(), env_);
  Json status = build_update_status(u);
  EXPECT_EQ(status["status"], "Version 0.56.0 verfügbar");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["busy"], false);
  EXPECT_EQ(status["version"], "0.56.0");
  // The stored offer keeps members the validator does not know, such as "notes".
  EXPECT_TRUE(json_equal(*u.state()->copy().offer, reply));
  // A check costs one GET carrying the program version and the token, then one HEAD on the offer's
  // download path; no manifest request appears here.
  EXPECT_EQ(cloud_->calls, (std::vector<std::string>{"GET /api/updates/check?version=0.55.79 tok",
                                                    "HEAD /api/updates/download/0.56.0"}));

  cloud_->body = data;
  cloud_->download_disposition = setup_disposition("0.56.0");
  download(u);
  ASSERT_EQ(build_update_status(u)["downloaded"], true);

  // The same offer again keeps the download; a changed one forgets it.
  run_update_check(data_, u.state(), u.busy(), env_);
  EXPECT_EQ(build_update_status(u)["downloaded"], true);
  EXPECT_EQ(build_update_status(u)["percent"], 100);
  // Any changed member, even "notes", makes it another offer, so the finished download is
  // forgotten and progress returns to 0 while the file itself stays on disk.
  reply["notes"] = "changed";
  cloud_->check_body = to_compact(reply);
  run_update_check(data_, u.state(), u.busy(), env_);
  EXPECT_EQ(build_update_status(u)["downloaded"], false);
  EXPECT_EQ(build_update_status(u)["percent"], 0);
  // The installer stays on disk.
  EXPECT_TRUE(fs::exists(data_ / "updates" / full_installer_name("0.56.0")));

  // A network failure keeps the offer; no offer forgets it.
  cloud_->check_body = fail("Couldn't connect to server");
  // A transport failure keeps the previous offer available and only puts its text into the status.
  run_update_check(data_, u.state(), u.busy(), env_);
  status = build_update_status(u);
  EXPECT_EQ(status["status"], "Update-Prüfung: Couldn't connect to server");
  EXPECT_EQ(status["available"], true);
  // Anything but an object whose update_available is the boolean true counts as no offer: false,
  // the text "true", the number 1 or an array.
  for (const std::string none : {R"({"update_available":false})", R"({"update_available":"true"})",
                                 R"({"update_available":1})", R"([true])"}) {
    cloud_->check_body = none;
    run_update_check(data_, u.state(), u.busy(), env_);
    status = build_update_status(u);
    EXPECT_EQ(status["status"], "Keine neuere freigegebene Version verfügbar") << none;
    EXPECT_EQ(status["available"], false);
  }
}

TEST_F(UpdaterTest, CheckFailuresShowTheirText) {
  Updater u = make();
  // The HEAD names the native setup of 0.57.0 while the offer is 0.56.0, so the check refuses with
  // its own message and leaves no offer available.
  cloud_->disposition = std::optional<std::string>("attachment; filename=Korvane77-Native-0.57.0-Setup.exe");
  cloud_->check_body = R"({"update_available":true,"version":"0.56.0","download_url":"/api/updates/download/0.56.0",)"
                       R"("file_hash":")" + std::string(64, 'a') + R"(","file_size":1000000})";
  run_update_check(data_, u.state(), u.busy(), env_);
  EXPECT_EQ(build_update_status(u)["status"],
            "Update-Prüfung: Das angebotene Update gehört zur bisherigen App; kein natives Update freigegeben");
  EXPECT_EQ(build_update_status(u)["available"], false);

  // A body that is not JSON fails the check; only the status prefix is fixed, since the parser's
  // text follows it.
  cloud_->check_body = "<html>";
  run_update_check(data_, u.state(), u.busy(), env_);
  EXPECT_TRUE(build_update_status(u)["status"].get<std::string>().starts_with("Update-Prüfung: "));

  // Without a token the check stops before making any request.
  token_ = std::optional<std::string>();
  cloud_->calls.clear();
  run_update_check(data_, u.state(), u.busy(), env_);
  EXPECT_EQ(build_update_status(u)["status"], "Update-Prüfung: Bitte anmelden");
  EXPECT_TRUE(cloud_->calls.empty());
}

TEST_F(UpdaterTest, CompactPackageFromTheManifestUnlessTheMarkerExists) {
  char tmpl[] = "/tmp/kv77-versions-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // The running executable's version folder; its core.dll matches the one file the manifest lists,
  // so the compact package validates.
  version_dir_ = root / "versions" / "0.55.79";
  fs::create_directories(*version_dir_);
  std::ofstream(*version_dir_ / "core.dll", std::ios::binary) << "core";
  const Json compact{{"version", "0.56.0"},
                     {"filename", "Korvane77-Compact-0.56.0.exe"},
                     {"file_hash", std::string(64, 'c')},
                     {"file_size", 52'428'800},
                     {"offline_files", {"core.dll"}},
                     {"offline_hashes", {sha256_hex("core")}}};
  // The manifest wraps the package in a "compact" member, the shape take_compact_package reads.
  cloud_->manifest = Result<std::string>(to_compact(Json{{"compact", compact}}));
  cloud_->disposition = std::optional<std::string>(setup_disposition("0.56.0"));
  cloud_->check_body = R"({"update_available":true,"version":"0.56.0","download_url":"/api/updates/download/0.56.0",)"
                       R"("file_hash":")" + std::string(64, 'a') + R"(","file_size":1000000})";
  Updater u = make();
  run_update_check(data_, u.state(), u.busy(), env_);
  // With a valid compact package the status adds its size: 52'428'800 bytes / 1'048'576 = 50 MB.
  EXPECT_EQ(build_update_status(u)["status"], "Version 0.56.0 verfügbar · kompaktes Update 50 MB");
  EXPECT_TRUE(json_equal(u.state()->copy().offer->at("compact"), compact));

  // With the marker no manifest is asked for, and the offer loses its compact package.
  ASSERT_TRUE(write_compact_attempt_marker(data_, "0.56.0"));
  cloud_->calls.clear();
  run_update_check(data_, u.state(), u.busy(), env_);
  EXPECT_EQ(build_update_status(u)["status"], "Version 0.56.0 verfügbar");
  EXPECT_FALSE(u.state()->copy().offer->contains("compact"));
  for (const auto& c : cloud_->calls) EXPECT_EQ(c.find("manifest"), std::string::npos) << c;
  // The versions root lives outside data_, so TearDown does not remove it and the test must.
  fs::remove_all(root);
}

TEST_F(UpdaterTest, DownloadVerifiesSizeAndDigestAndLeavesNoPartFile) {
  const std::string data = package_bytes(1'000'000, 7);
  const std::string old_installer = "an older installer";
  fs::create_directories(data_ / "updates");
  // An installer of another version already in the folder; every failed case must leave it as the
  // only entry, byte for byte.
  std::ofstream(data_ / "updates" / full_installer_name("0.55.90"), std::ios::binary) << old_installer;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> break_with;
    std::string disposition;
    std::string message;
  };
  std::string wrong = data;
  // Flipping one bit keeps the size right, so only the digest comparison can catch it.
  wrong[500] ^= 1;
  // One extra byte is reported as larger than announced, while one missing byte is reported as a
  // digest mismatch. A broken transfer reports the transport's text, and a full download whose
  // disposition names the compact file is refused.
  const std::vector<Case> cases = {
      {"one byte too long", data + "x", std::nullopt, setup_disposition("0.56.0"),
       "Download fehlgeschlagen: Update größer als angekündigt"},
      {"one byte too short", data.substr(1), std::nullopt, setup_disposition("0.56.0"),
       "Download fehlgeschlagen: Update-Prüfsumme stimmt nicht"},
      {"other digest", wrong, std::nullopt, setup_disposition("0.56.0"),
       "Download fehlgeschlagen: Update-Prüfsumme stimmt nicht"},
      {"broken off", data.substr(0, 300'000), std::string("transfer closed"), setup_disposition("0.56.0"),
       "Download fehlgeschlagen: transfer closed"},
      {"compact name announced", data, std::nullopt, "attachment; filename=Korvane77-Compact-0.56.0.exe",
       "Download fehlgeschlagen: Falsches Updatepaket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new updater per row, so no failure state carries into the next row.
    Updater u = with_offer(data);
    cloud_->body = c.body;
    cloud_->break_with = c.break_with;
    cloud_->download_disposition = c.disposition;
    download(u);
    const Json status = build_update_status(u);
    EXPECT_EQ(status["status"], c.message);
    EXPECT_EQ(status["downloaded"], false);
    EXPECT_EQ(status["busy"], false);
    // Neither a part file nor an installer of the offered version survives a failed download.
    EXPECT_EQ(updates_entries(), std::vector<std::string>{full_installer_name("0.55.90")});
  }
  std::ifstream in(data_ / "updates" / full_installer_name("0.55.90"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old_installer);
}

TEST_F(UpdaterTest, StalePartFilesAreRemovedAndNothingElse) {
  const fs::path updates = data_ / "updates";
  fs::create_directories(updates);
  const fs::path outside = data_ / "outside.bin";
  std::ofstream(outside, std::ios::binary) << "not ours";
  const auto file = [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "part"; };
  const auto upper = [](std::string n) {
    for (auto& c : n) c = static_cast<char>(std::toupper(c));
    return n;
  };
  // Index 14 of the UUID at the start of a part name is its version digit; setting it to '1' makes
  // a name that differs only in that digit, which must be kept.
  std::string version_1 = new_part_file_name();
  version_1[14] = '1';
  // A folder under a part-file name; it and its content are kept.
  const std::string folder = new_part_file_name();
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  // Only regular files and symbolic links named by a lower-case UUID like those new_part_file_name
  // produces, followed by exactly ".part", are removed. A link is removed without touching its
  // target, and folders, FIFOs, installers, markers and all other names stay.
  const std::vector<Case> cases = {
      {"part file", new_part_file_name(), file, true},
      {"empty part file", new_part_file_name(), [](const fs::path& p) { std::ofstream{p}; }, true},
      {"link to a file outside", new_part_file_name(), [&](const fs::path& p) { fs::create_symlink(outside, p); },
       true},
      {"dangling link", new_part_file_name(), [&](const fs::path& p) { fs::create_symlink(data_ / "gone", p); }, true},
      {"folder holding a part file", folder,
       [&](const fs::path& p) {
         fs::create_directory(p);
         file(p / new_part_file_name());
       },
       false},
      {"FIFO", new_part_file_name(), [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"full installer", full_installer_name("0.56.0"), file, false},
      {"compact installer", compact_installer_name("0.56.0"), file, false},
      {"compact-attempt marker", compact_marker_name("0.56.0"), file, false},
      {"other name ending in .part", "download.part", file, false},
      {"upper-case UUID", upper(new_part_file_name().substr(0, 36)) + ".part", file, false},
      {"UUID of version 1", version_1, file, false},
      {"more after .part", new_part_file_name() + ".old", file, false},
      {"UUID without .part", new_part_file_name().substr(0, 36), file, false},
  };
  // Each entry is created by its own maker under its own name before the single cleanup run.
  for (const auto& c : cases) c.make(updates / c.name);

  remove_stale_part_files(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // symlink_status looks at the entry itself rather than its target, so a kept dangling link
    // still counts as present.
    EXPECT_EQ(fs::exists(fs::symlink_status(updates / c.name, ec)), !c.removed);
  }
  std::ifstream in(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not ours");
  // The part file inside the folder must survive too, so the cleanup does not descend into
  // subfolders.
  EXPECT_FALSE(fs::is_empty(updates / folder));

  // An "updates" folder that is a link is not followed.
  fs::remove_all(updates);
  fs::create_directory(data_ / "elsewhere");
  // A name that would be removed if the cleanup looked inside the linked folder.
  const fs::path elsewhere_part = data_ / "elsewhere" / new_part_file_name();
  file(elsewhere_part);
  fs::create_symlink(data_ / "elsewhere", updates);
  remove_stale_part_files(data_);
  EXPECT_TRUE(fs::exists(elsewhere_part));
}

TEST_F(UpdaterTest, ProgressAndSuccessWithAnUpperCaseDigest) {
  const std::string data = package_bytes(1'000'000, 3);
  std::string upper = sha256_hex(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The offer's digest is upper case, so the comparison with the computed digest must ignore case.
  Updater u = with_offer(data, Json{{"file_hash", upper}});
  fs::create_directories(data_ / "updates");
  // A stale file under the target installer name must be replaced by the finished download.
  std::ofstream(data_ / "updates" / full_installer_name("0.56.0"), std::ios::binary) << "stale";
  cloud_->body = data;
  cloud_->download_disposition = setup_disposition("0.56.0");
  // The first block's progress, seen from inside the transfer.
  cloud_->break_with = std::nullopt;
  std::vector<std::string> seen;
  // A copy of the scripted cloud for the probe to forward to; its calls are recorded in the copy,
  // not in cloud_.
  auto recording = std::make_shared<FakeCloud>(*cloud_);
  // Passes every call through, but after each block records the shared state's message, showing
  // the progress while the transfer still runs.
  struct Probe final : UpdateCloud {
    std::shared_ptr<FakeCloud> inner;
    std::shared_ptr<SharedUpdateState> state;
    std::vector<std::string>* seen;
    Result<std::string> get(const std::string& p, const std::string& t, std::size_t l) const override {
      return inner->get(p, t, l);
    }
    Result<std::optional<std::string>> head_disposition(const std::string& p, const std::string& t) const override {
      return inner->head_disposition(p, t);
    }
    Status download(const std::string& p, const std::string& t,
                    const std::function<Status(const std::optional<std::string>&)>& h,
                    const std::function<Status(std::string_view)>& b) const override {
      // The message is read after the updater's block callback has returned, so it reflects that
      // block.
      return inner->download(p, t, h, [&](std::string_view block) {
        auto st = b(block);
        seen->push_back(state->copy().message);
        return st;
      });
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->inner = recording;
  probe->state = u.state();
  probe->seen = &seen;
  u.busy()->store(true);
  UpdaterEnv env = env_;
  env.cloud = probe;
  run_update_download(data_, *u.state()->copy().offer, u.state(), u.busy(), env);
  ASSERT_FALSE(seen.empty());
  // After the first 65'536 of 1'000'000 bytes the share is 6.5536 %, shown as 6 %, so progress is
  // cut down to a whole percent rather than rounded.
  EXPECT_EQ(seen.front(), "Update wird geladen · 6 %");
  const Json status = build_update_status(u);
  EXPECT_EQ(status["status"], "Update geprüft und bereit zur Installation");
  EXPECT_EQ(status["percent"], 100);
  EXPECT_EQ(status["downloaded"], true);
  // Only the finished installer remains; the part file used during the transfer is gone.
  EXPECT_EQ(updates_entries(), std::vector<std::string>{full_installer_name("0.56.0")});
  EXPECT_EQ(sha256_of_file(data_ / "updates" / full_installer_name("0.56.0")).value(), sha256_hex(data));

  // Prepared for installation: the offer with its kind and the path; no marker for a full package.
  auto prepared = prepare_update_install(u);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ((*prepared)["offer"]["kind"], "full");
  EXPECT_EQ((*prepared)["path"], (data_ / "updates" / full_installer_name("0.56.0")).string());
  EXPECT_EQ(updates_entries(), std::vector<std::string>{full_installer_name("0.56.0")});
}

TEST_F(UpdaterTest, FailedCompactDownloadFallsBackToTheFullPackage) {
  const std::string full = package_bytes(1'000'000, 1);
  // Size and seed differ from the full package, so a mix-up between the two shows in size or
  // digest.
  const std::string compact = package_bytes(1'200'000, 2);
  const Json compact_member{{"version", "0.56.0"},
                            {"filename", "Korvane77-Compact-0.56.0.exe"},
                            {"file_hash", sha256_hex(compact)},
                            {"file_size", compact.size()}};
  // The offer carries a compact member with its own size and digest, so the first download tries
  // the compact package.
  Updater u = with_offer(full, Json{{"compact", compact_member}});
  cloud_->body = compact;
  // A compact download is refused when the disposition names the compact file; the successful
  // compact download below receives the native setup name instead.
  cloud_->download_disposition = "attachment; filename=Korvane77-Compact-0.56.0.exe";
  download(u);
  EXPECT_EQ(build_update_status(u)["status"],
            "Kompaktes Update fehlgeschlagen (Falsches Updatepaket) · bitte erneut laden, dann das vollständige "
            "Update");
  // Compact packages come from the offer's download path with "?compact=1" appended.
  EXPECT_EQ(cloud_->calls.back(), "DOWNLOAD /api/updates/download/0.56.0?compact=1");

  cloud_->body = full;
  cloud_->download_disposition = setup_disposition("0.56.0");
  // After a compact failure the next download of the same updater takes the full package.
  download(u);
  EXPECT_EQ(cloud_->calls.back(), "DOWNLOAD /api/updates/download/0.56.0");
  EXPECT_EQ(build_update_status(u)["status"], "Update geprüft und bereit zur Installation");

  // A new Updater tries the compact package again; its installer gets the compact name and marker.
  Updater fresh = with_offer(full, Json{{"compact", compact_member}});
  cloud_->body = compact;
  download(fresh);
  ASSERT_EQ(build_update_status(fresh)["status"], "Kompaktes Update geprüft und bereit zur Installation");
  auto prepared = prepare_update_install(fresh);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ((*prepared)["offer"]["kind"], "compact");
  // Preparation puts the compact package's size and digest into the handed-over offer, so it
  // describes the compact file.
  EXPECT_EQ((*prepared)["offer"]["file_size"], compact.size());
  EXPECT_EQ((*prepared)["offer"]["file_hash"], sha256_hex(compact));
  EXPECT_EQ((*prepared)["path"], (data_ / "updates" / compact_installer_name("0.56.0")).string());
  // Preparing a compact install writes the attempt marker with the content "1"; a later check then
  // drops the compact package, as CompactPackageFromTheManifestUnlessTheMarkerExists shows.
  std::ifstream marker(data_ / "updates" / compact_marker_name("0.56.0"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "1");
}

TEST_F(UpdaterTest, CompactPackageOfTheCheckReplyIsCheckedBeforeAnyRequest) {
  const std::string full = package_bytes(1'000'000, 1);
  const std::string compact = package_bytes(1'000'000, 2);
  const std::string digest = sha256_hex(compact);
  struct Case {
    const char* name;
    Json size;
    Json hash;
    std::string text;  // empty: the compact package is fetched
  };
  // The compact member holds only a size and a digest. Sizes below 1'000'000 or above
  // 1'073'741'824, zero, text, negative or fractional sizes are invalid; a digest that is not text
  // is missing; a wrong length or a non-hex digit is invalid.
  const std::vector<Case> cases = {
      {"size too small", 999'999, digest, "Größe ungültig"},
      {"size a TiB", 1'099'511'627'776ULL, digest, "Größe ungültig"},
      {"size one past 1 GiB", 1'073'741'825, digest, "Größe ungültig"},
      {"size zero", 0, digest, "Größe ungültig"},
      {"size a text", "1000000", digest, "Größe ungültig"},
      {"size negative", -1'000'000, digest, "Größe ungültig"},
      {"size a fraction", 1.0e6, digest, "Größe ungültig"},
      {"hash a number", 1'000'000, 42, "Prüfsumme fehlt"},
      {"hash of 63 digits", 1'000'000, digest.substr(1), "Prüfsumme ungültig"},
      {"hash with a g", 1'000'000, digest.substr(1) + "g", "Prüfsumme ungültig"},
      {"valid, upper-case hash", 1'000'000, [&] {
         std::string u = digest;
         for (auto& c : u) c = static_cast<char>(std::toupper(c));
         return u;
       }(), ""},
  };
  cloud_->download_disposition = setup_disposition("0.56.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh updater per row, so the compact failure of the previous row does not carry over.
    Updater u = with_offer(full, Json{{"compact", {{"file_size", c.size}, {"file_hash", c.hash}}}});
    cloud_->calls.clear();
    cloud_->body = compact;
    download(u);
    const Json status = build_update_status(u);
    EXPECT_EQ(status["busy"], false);
    if (c.text.empty()) {
      EXPECT_EQ(cloud_->calls, std::vector<std::string>{"DOWNLOAD /api/updates/download/0.56.0?compact=1"});
      EXPECT_EQ(status["status"], "Kompaktes Update geprüft und bereit zur Installation");
      continue;
    }
    EXPECT_EQ(status["status"],
              "Kompaktes Update fehlgeschlagen (" + c.text + ") · bitte erneut laden, dann das vollständige Update");
    // An invalid compact member fails before any request and writes nothing to disk.
    EXPECT_TRUE(cloud_->calls.empty());
    EXPECT_EQ(status["downloaded"], false);
    EXPECT_TRUE(updates_entries().empty());
    // The next download takes the full package.
    cloud_->body = full;
    download(u);
    EXPECT_EQ(cloud_->calls, std::vector<std::string>{"DOWNLOAD /api/updates/download/0.56.0"});
    EXPECT_EQ(build_update_status(u)["status"], "Update geprüft und bereit zur Installation");
    // Cleared so the next row's empty-folder check starts from nothing.
    fs::remove_all(data_ / "updates");
  }
}

TEST_F(UpdaterTest, InstallPreparationGivesTheFullPathForARelativeDataFolder) {
  // A relative journal path gives an empty or relative data folder; the service's working folder
  // is not the desktop application's, so the path handed over must not depend on it.
  struct WorkingFolder {
    // Initialised before the constructor body changes the folder; the destructor restores it even
    // when an ASSERT leaves the test early.
    fs::path before = fs::current_path();
    explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
    ~WorkingFolder() { fs::current_path(before); }
  } in_data(data_);
  const std::string data = package_bytes(1'000'000, 4);
  // Relative data folders and the updates folder each should resolve to from data_; "./sub/" must
  // give the same path as "sub", while "sub/.." keeps its ".." in the expected text.
  const std::pair<const char*, const char*> cases[] = {{"", "updates"}, {"sub", "sub/updates"},
                                                       {"./sub/", "sub/updates"}, {"sub/..", "sub/../updates"}};
  fs::create_directory("sub");
  for (const auto& [folder, updates] : cases) {
    SCOPED_TRACE(folder);
    Updater u = create_updater(folder, env_);
    // Borrows the offer built by with_offer, whose own updater is then discarded.
    u.state()->state.offer = with_offer(data).state()->copy().offer;
    cloud_->body = data;
    cloud_->download_disposition = setup_disposition("0.56.0");
    download(u);
    auto prepared = prepare_update_install(u);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    // The working folder is data_ here, so the expected path is absolute.
    EXPECT_EQ((*prepared)["path"], (fs::current_path() / updates / full_installer_name("0.56.0")).string());
  }
}

TEST_F(UpdaterTest, NoSessionFailsWithoutARequest) {
  token_ = std::optional<std::string>();
  const std::string data = package_bytes(1'000'000, 1);
  // Without a token the compact attempt fails first and records its failure, the retry falls back
  // to the full package and fails the same way, and neither makes a request.
  Updater u = with_offer(data, Json{{"compact", {{"file_size", 1'000'000}, {"file_hash", std::string(64, 'a')}}}});
  download(u);
  EXPECT_EQ(build_update_status(u)["status"],
            "Kompaktes Update fehlgeschlagen (Bitte anmelden) · bitte erneut laden, dann das vollständige Update");
  EXPECT_TRUE(u.state()->copy().compact_failed);
  download(u);
  EXPECT_EQ(build_update_status(u)["status"], "Download fehlgeschlagen: Bitte anmelden");
  EXPECT_TRUE(cloud_->calls.empty());
}

TEST_F(UpdaterTest, InstallPreparationChecksTheFileAgain) {
  const std::string data = package_bytes(1'000'000, 5);
  Updater u = with_offer(data);
  // Before a download there is nothing to prepare.
  EXPECT_EQ(prepare_update_install(u).error().message, "Update zuerst herunterladen");
  cloud_->body = data;
  cloud_->download_disposition = setup_disposition("0.56.0");
  download(u);
  const fs::path installer = data_ / "updates" / full_installer_name("0.56.0");

  u.busy()->store(true);
  // Preparation refuses while a worker holds the busy flag.
  EXPECT_EQ(prepare_update_install(u).error().message, "Update wird bearbeitet");
  u.busy()->store(false);

  {
    // One byte overwritten in place keeps the size, so only recomputing the digest reveals the
    // change.
    std::fstream f(installer, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(123);
    f.put('\x7f');
  }
  EXPECT_EQ(prepare_update_install(u).error().message, "Update-Datei geändert");
  // A file one byte shorter is reported the same way.
  fs::resize_file(installer, data.size() - 1);
  EXPECT_EQ(prepare_update_install(u).error().message, "Update-Datei geändert");
  fs::remove(installer);
  // A missing file reports the system's error text, yet preparation does not clear the downloaded
  // flag.
  EXPECT_EQ(prepare_update_install(u).error().message, "No such file or directory");
  EXPECT_EQ(build_update_status(u)["downloaded"], true);

  // A link in the installer's place is not followed.
  std::ofstream(data_ / "elsewhere", std::ios::binary) << data;
  // The link's target holds the right bytes, so only refusing to follow links makes this fail,
  // with the system's ELOOP text.
  fs::create_symlink(data_ / "elsewhere", installer);
  EXPECT_EQ(prepare_update_install(u).error().message, "Too many levels of symbolic links");
}

TEST_F(UpdaterTest, UpdatesFolderThatIsALinkIsRefused) {
  const std::string data = package_bytes(1'000'000, 9);
  fs::create_directories(data_ / "elsewhere");
  // The updates folder is a link to another folder; the download fails with the system's "Not a
  // directory" text and writes nothing through it.
  fs::create_symlink(data_ / "elsewhere", data_ / "updates");
  Updater u = with_offer(data);
  cloud_->body = data;
  cloud_->download_disposition = setup_disposition("0.56.0");
  download(u);
  EXPECT_EQ(build_update_status(u)["status"], "Download fehlgeschlagen: Not a directory");
  EXPECT_TRUE(fs::is_empty(data_ / "elsewhere"));
}

TEST_F(UpdaterTest, BusyFlagLetsOneWorkerRun) {
  Updater u = make();
  // Without an offer a download cannot start, and the failed start leaves busy false.
  EXPECT_EQ(start_update_download(u).error().message, "Kein Update ausgewählt");
  EXPECT_FALSE(u.busy()->load());
  u.busy()->store(true);
  EXPECT_EQ(start_update_download(u).error().message, "Update wird bereits bearbeitet");
  // With busy already set, the check start returns without a request and leaves the flag as it is.
  start_update_check(u);  // does nothing while busy
  EXPECT_TRUE(u.busy()->load());
  EXPECT_TRUE(cloud_->calls.empty());
  u.busy()->store(false);

  // A started check runs on its own thread and clears the flag at its end.
  start_update_check(u);
  // Polls up to 500 times 10 ms, five seconds in all, for the worker thread to clear busy.
  for (int i = 0; i < 500 && u.busy()->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(u.busy()->load());
  // The default check reply then yields the no-update status.
  EXPECT_EQ(build_update_status(u)["status"], "Keine neuere freigegebene Version verfügbar");
}

}  // namespace
}  // namespace kv77
