/*
 * Table-driven checks of the pure validators behind an update: the cloud's check reply, the
 * Content-Disposition header of a download, file names built from cloud data, the version folder
 * of the running executable, and a compact package described by a manifest. Each table pairs an
 * input with the exact error message expected, or an empty text for acceptance, and accepted
 * values must come back equal to the input. validate_update_offer reports only the first rule that
 * fails, so each case breaks a single field of an otherwise valid offer. The compact-package
 * fixture writes real files so the validator can hash what is installed.
 */
#include "updates/update_offer.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;

// A 64-digit lower-case hex text, the length the digest rules accept; digest cases replace it
// rather than change it.
const std::string kHash(64, 'a');

// A valid offer for `version` whose download path repeats the same version text and whose size
// lies between the accepted bounds of 1'000'000 and 1'073'741'824 bytes; each case alters one
// field of it.
Json offer(const std::string& version) {
  return Json{{"update_available", true},
              {"version", version},
              {"download_url", "/api/updates/download/" + version},
              {"file_hash", kHash},
              {"file_size", 50'000'000}};
}

TEST(UpdateOffer, ValidationReportsTheFirstRuleThatFails) {
  struct Case {
    const char* name;
    Json reply;
    std::string error;  // empty: accepted
  };
  // Copies the offer and overrides one key, so every case starts from a fresh valid offer.
  auto with = [](Json o, const char* key, Json value) {
    o[key] = std::move(value);
    return o;
  };
  // Copies the offer and drops one key, which reaches the "fehlt" messages as distinct from the
  // "ungültig" ones.
  auto without = [](Json o, const char* key) {
    o.erase(key);
    return o;
  };
  // Rows are grouped by the field that breaks: shape and version text, then version against the
  // running program, then download path, hash and size. "+1.0.0" and "0.056.0" are accepted as
  // versions, yet the path must repeat the version text exactly as given, so
  // "/api/updates/download/1.0.0" fails for "+1.0.0". A fractional, negative or text size counts
  // as missing rather than invalid.
  const std::vector<Case> cases = {
      {"newer minor", offer("0.56.0"), ""},
      {"newer major", offer("1.0.0"), ""},
      {"plus sign and its own path", offer("+1.0.0"), ""},
      {"leading zeros", offer("0.056.0"), ""},
      {"smallest size", with(offer("0.56.0"), "file_size", 1'000'000), ""},
      {"largest size", with(offer("0.56.0"), "file_size", 1'073'741'824), ""},
      {"upper-case digest", with(offer("0.56.0"), "file_hash", std::string(64, 'F')), ""},
      {"reply not an object", Json::array(), "Update-Version fehlt"},
      {"version missing", without(offer("0.56.0"), "version"), "Update-Version fehlt"},
      {"version a number", with(offer("0.56.0"), "version", 56), "Update-Version fehlt"},
      {"four numbers", offer("0.55.79.1"), "Update-Version ungültig"},
      {"two numbers", offer("0.55"), "Update-Version ungültig"},
      {"a letter", offer("0.55.x"), "Update-Version ungültig"},
      {"empty piece", offer("0..1"), "Update-Version ungültig"},
      {"negative", offer("-1.0.0"), "Update-Version ungültig"},
      {"over 32 bits", offer("4294967296.0.0"), "Update-Version ungültig"},
      {"path in the version", offer("../../etc.0.1"), "Update-Version ungültig"},
      {"absolute path", offer("/tmp/x.0.1"), "Update-Version ungültig"},
      {"backslash", offer("1.0.0\\..\\x"), "Update-Version ungültig"},
      {"control character", offer("1.0.0\n"), "Update-Version ungültig"},
      {"over-long version", offer(std::string(200, '0') + "1.0.0"), "Update-Version ungültig"},
      {"same version", offer("0.55.79"), "Kein neueres Update"},
      {"older version", offer("0.55.78"), "Kein neueres Update"},
      {"path of another version", with(offer("0.56.0"), "download_url", "/api/updates/download/0.57.0"),
       "Falscher Updatepfad"},
      {"path elsewhere", with(offer("0.56.0"), "download_url", "/../../etc/passwd"), "Falscher Updatepfad"},
      {"path of +1.0.0 for 1.0.0", with(offer("+1.0.0"), "download_url", "/api/updates/download/1.0.0"),
       "Falscher Updatepfad"},
      {"hash missing", without(offer("0.56.0"), "file_hash"), "Update-Prüfsumme fehlt"},
      {"hash of 63 digits", with(offer("0.56.0"), "file_hash", std::string(63, 'a')), "Update-Prüfsumme ungültig"},
      {"hash with a g", with(offer("0.56.0"), "file_hash", std::string(63, 'a') + "g"), "Update-Prüfsumme ungültig"},
      {"size missing", without(offer("0.56.0"), "file_size"), "Update-Größe fehlt"},
      {"size a fraction", with(offer("0.56.0"), "file_size", 5.0e7), "Update-Größe fehlt"},
      {"size negative", with(offer("0.56.0"), "file_size", -5), "Update-Größe fehlt"},
      {"size a text", with(offer("0.56.0"), "file_size", "50000000"), "Update-Größe fehlt"},
      {"size too small", with(offer("0.56.0"), "file_size", 999'999), "Update-Größe ungültig"},
      {"size too large", with(offer("0.56.0"), "file_size", 1'073'741'825), "Update-Größe ungültig"},
  };
  // SCOPED_TRACE adds the case name to every failure message, so a failing row can be told apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "same version" row uses 0.55.79 and is refused, so an offer must be strictly newer than
    // kProgramVersion.
    auto result = validate_update_offer(c.reply, kProgramVersion);
    if (c.error.empty()) {
      // An ASSERT ends the whole test at the first wrong verdict, so *result and result.error()
      // are read only when they exist.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // An accepted offer comes back unchanged, including the "+" and the leading zeros of its
      // version text.
      EXPECT_TRUE(json_equal(*result, c.reply));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  // The program's own version is validated as well: a two-number version fails with its own
  // message even against a valid offer.
  EXPECT_EQ(validate_update_offer(offer("0.56.0"), "0.55").error().message, "App-Version ungültig");
}

TEST(UpdateOffer, ContentDispositionMustNameTheNativeSetupOfTheVersion) {
  struct Case {
    std::string value;
    bool matches;
  };
  // The header must name the native setup file of exactly this version under the lower-case key
  // "filename" with no blanks around "=". Quotes are optional, doubled quotes are tolerated and
  // later parameters are ignored. The "filename*=" form, another version, the compact file, a name
  // with a folder part and an empty header are refused.
  const std::vector<Case> cases = {
      {"attachment; filename=\"Korvane77-Native-0.56.0-Setup.exe\"", true},
      {"attachment; filename=Korvane77-Native-0.56.0-Setup.exe", true},
      {"attachment;filename=Korvane77-Native-0.56.0-Setup.exe", true},
      {"filename=\"\"Korvane77-Native-0.56.0-Setup.exe\"\"; size=3", true},
      {"attachment; FileName=Korvane77-Native-0.56.0-Setup.exe", false},
      {"attachment; filename = Korvane77-Native-0.56.0-Setup.exe", false},
      {"attachment; filename*=UTF-8''Korvane77-Native-0.56.0-Setup.exe", false},
      {"attachment; filename=Korvane77-Native-0.57.0-Setup.exe", false},
      {"attachment; filename=Korvane77-Compact-0.56.0.exe", false},
      {"attachment; filename=\"../Korvane77-Native-0.56.0-Setup.exe\"", false},
      {"attachment; filename=\"/tmp/Korvane77-Native-0.56.0-Setup.exe\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_setup_filename(c.value, "0.56.0"), c.matches) << c.value;
  }
  // header_text turns an optional header into text: no header gives an empty text and a tab is
  // kept, but a control byte or a non-ASCII byte empties the whole value, which then matches no
  // setup name.
  EXPECT_EQ(header_text(std::nullopt), "");
  EXPECT_EQ(header_text(std::string("a\tb")), "a\tb");
  EXPECT_EQ(header_text(std::string("filename=x\x01")), "");
  EXPECT_EQ(header_text(std::string("filename=\xC3\xA4")), "");
}

TEST(UpdateOffer, NamesBuiltFromCloudDataStayPlainFileNames) {
  EXPECT_TRUE(check_update_file_name("Korvane77-Native-0.56.0-Setup.exe"));
  // Rejected names: empty, ".", "..", any slash or backslash, a double dot inside a name, a
  // control character, an embedded NUL (built with an explicit length of 3 so the string keeps it)
  // and a name of 129 characters.
  const std::vector<std::string> bad_names = {"",     ".",       "..", "a/b", "/etc/passwd", "a\\b", "x..y",
                                              "a\nb", std::string("a\0b", 3), std::string(129, 'a')};
  for (const std::string& bad : bad_names) {
    auto st = check_update_file_name(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    // Every rejection carries the same message, whatever rule failed.
    EXPECT_EQ(st.error().message, "Ungültiger Dateiname");
  }
}

TEST(UpdateOffer, VersionFolderOnlyUnderVersions) {
  // The version folder is the executable's parent only when the grandparent is named exactly
  // "versions"; case matters, and a path without that folder or a bare file name gives none.
  EXPECT_EQ(version_dir_of("/opt/k/versions/0.55.79/korvane77-service"), fs::path("/opt/k/versions/0.55.79"));
  EXPECT_EQ(version_dir_of("/opt/k/Versions/0.55.79/korvane77-service"), std::nullopt);
  EXPECT_EQ(version_dir_of("/opt/k/bin/korvane77-service"), std::nullopt);
  EXPECT_EQ(version_dir_of("korvane77-service"), std::nullopt);
}

// Each test gets a new temporary folder holding "bin/core.dll" and "app.dat", whose contents match
// the digests listed by description().
class CompactPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv77-compact-XXXXXX";
    // mkdtemp fills the X's of tmpl in place, so dir_ is taken from tmpl after the call, and only
    // when the call succeeded.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "core.dll", std::ios::binary) << "core";
    std::ofstream(dir_ / "app.dat", std::ios::binary) << "app";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A valid compact package for 0.56.0; "bin\\core.dll" uses a backslash that the validator must
  // read as a folder separator to find the file written in SetUp, and names and digests are paired
  // by position.
  Json description() const {
    return Json{{"version", "0.56.0"},
                {"filename", "Korvane77-Compact-0.56.0.exe"},
                {"file_hash", std::string(64, 'b')},
                {"file_size", 52'428'800},
                {"offline_files", Json::array({"bin\\core.dll", "app.dat"})},
                {"offline_hashes", Json::array({sha256_hex("core"), sha256_hex("app")})}};
  }
  fs::path dir_;
};

TEST_F(CompactPackage, ValidatedAgainstTheVersionAndTheInstalledFiles) {
  // Both helpers start from a fresh valid description and change either one key or the paired name
  // and digest lists together.
  auto with = [this](const char* key, Json value) {
    Json d = description();
    d[key] = std::move(value);
    return d;
  };
  auto files = [this](Json names, Json hashes) {
    Json d = description();
    d["offline_files"] = std::move(names);
    d["offline_hashes"] = std::move(hashes);
    return d;
  };
  // Digest of the "app.dat" content, used wherever a row needs one valid digest for that file.
  const std::string h = sha256_hex("app");
  struct Case {
    const char* name;
    Json description;
    std::string error;
  };
  // An empty list, nine names, or name and digest lists of different lengths all give "Dateiliste
  // ungültig". Names must be relative printable ASCII without blanks, colons or "..", and each
  // listed file must exist with its listed digest, compared regardless of case. A missing file
  // reports the system's error text; a changed one names the file.
  const std::vector<Case> cases = {
      {"valid, backslash as folder separator", description(), ""},
      {"upper-case expected digest", files(Json::array({"app.dat"}), Json::array({[&] {
                                             std::string u = h;
                                             for (auto& c : u) c = static_cast<char>(std::toupper(c));
                                             return u;
                                           }()})),
       ""},
      {"not an object", Json(nullptr), "Kompaktpaket passt nicht zur Version"},
      {"other version", with("version", "0.57.0"), "Kompaktpaket passt nicht zur Version"},
      {"native name", with("filename", "Korvane77-Native-0.56.0-Setup.exe"), "Kompaktpaket passt nicht zur Version"},
      {"hash missing", with("file_hash", nullptr), "Prüfsumme fehlt"},
      {"hash short", with("file_hash", "abc"), "Prüfsumme ungültig"},
      {"size too small", with("file_size", 999'999), "Größe ungültig"},
      {"size a fraction", with("file_size", 5.0e7), "Größe ungültig"},
      {"files missing", with("offline_files", nullptr), "Dateiliste fehlt"},
      {"hashes missing", with("offline_hashes", "x"), "Prüfsummen fehlen"},
      {"no files", files(Json::array(), Json::array()), "Dateiliste ungültig"},
      {"nine files", files(Json(std::vector<std::string>(9, "app.dat")), Json(std::vector<std::string>(9, h))),
       "Dateiliste ungültig"},
      {"eight names, seven hashes", files(Json(std::vector<std::string>(8, "app.dat")),
                                          Json(std::vector<std::string>(7, h))),
       "Dateiliste ungültig"},
      {"name not a text", files(Json::array({1}), Json::array({h})), "Dateiname fehlt"},
      {"hash not a text", files(Json::array({"app.dat"}), Json::array({1})), "Prüfsumme fehlt"},
      {"dot dot", files(Json::array({"../app.dat"}), Json::array({h})), "Dateiname ungültig"},
      {"colon", files(Json::array({"c:app.dat"}), Json::array({h})), "Dateiname ungültig"},
      {"absolute", files(Json::array({"/etc/passwd"}), Json::array({h})), "Dateiname ungültig"},
      {"leading backslash", files(Json::array({"\\app.dat"}), Json::array({h})), "Dateiname ungültig"},
      {"blank", files(Json::array({"app dat"}), Json::array({h})), "Dateiname ungültig"},
      {"non-ASCII letter", files(Json::array({"\xC3\xA4pp.dat"}), Json::array({h})), "Dateiname ungültig"},
      {"missing file", files(Json::array({"gone.dat"}), Json::array({h})), "No such file or directory"},
      {"changed file", files(Json::array({"app.dat"}), Json::array({sha256_hex("other")})),
       "Vorhandene Datei weicht ab: app.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validated for version 0.56.0 against the files under dir_.
    auto result = validate_compact_package(c.description, "0.56.0", dir_);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_TRUE(json_equal(*result, c.description));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  // take_compact_package reads the package from a manifest's "compact" member; a manifest without
  // that member yields nothing, and text that is not valid JSON fails to read as a manifest.
  EXPECT_TRUE(take_compact_package("0.56.0", dir_, Json{{"compact", description()}}).has_value());
  EXPECT_FALSE(take_compact_package("0.56.0", dir_, Json{{"other", description()}}).has_value());
  EXPECT_FALSE(read_update_manifest("{").has_value());
}

}  // namespace
}  // namespace kv77
