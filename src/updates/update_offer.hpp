#pragma once
// The update offer of the cloud and what is checked of it: the program version, offer validation,
// the setup file name in Content-Disposition, the compact package and its manifest, the version
// folder, and the names of the files in the "updates" folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// The version of this program, sent with every update check.
inline constexpr std::string_view kProgramVersion = "0.55.79";

// Package sizes accepted in offers and manifests.
inline constexpr std::uint64_t kMinUpdateSize = 1'000'000;
inline constexpr std::uint64_t kMaxUpdateSize = 1'073'741'824;

// Longest offered version text: the installer names built from it stay short file names.
inline constexpr std::size_t kMaxVersionText = 64;

// Three '.'-separated unsigned 32-bit decimal numbers, each an optional '+' and digits.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);

// The offer of a check reply, checked rule by rule; the first failing rule gives its text.
// On success the whole reply is returned.
Result<Json> validate_update_offer(const Json& reply, std::string_view program_version);

// True when one ';'-separated piece of a Content-Disposition value is exactly
// filename=Korvane77-Native-{version}-Setup.exe (double quotes around the name allowed).
bool matches_setup_filename(std::string_view content_disposition, std::string_view version);

// A header value as text for matches_setup_filename: the empty text when it is missing or holds
// a byte that is neither a tab nor 0x20 to 0x7E.
std::string header_text(const std::optional<std::string>& value);

// The size and digest of a compact package description, rules in order: "file_hash" a text
// ("Prüfsumme fehlt") of 64 hexadecimal digits ("Prüfsumme ungültig"), "file_size" an unsigned
// integer from kMinUpdateSize to kMaxUpdateSize ("Größe ungültig"). Holds for a package from the
// manifest and for one the check reply carries itself, before anything is downloaded.
Status check_compact_size_and_digest(const Json& description);

// The compact package description checked against the version and the files of the version
// folder; the first failing rule gives its text. On success a copy of the description.
Result<Json> validate_compact_package(const Json& description, std::string_view version,
                                      const std::filesystem::path& version_dir);

// validate_compact_package on the manifest's "compact" member (missing: null); nothing on error.
std::optional<Json> take_compact_package(std::string_view version, const std::filesystem::path& version_dir,
                                         const Json& manifest);

// The manifest body as a JSON value; nothing when it does not parse.
std::optional<Json> read_update_manifest(std::string_view body);

// The folder of the running executable when its parent folder is named exactly "versions".
std::optional<std::filesystem::path> find_version_dir();
// The same for a given executable path (for tests).
std::optional<std::filesystem::path> version_dir_of(const std::filesystem::path& executable);

// Names in the "updates" folder.
std::string full_installer_name(std::string_view version);     // Korvane77-Native-{}-Setup.exe
std::string compact_installer_name(std::string_view version);  // Korvane77-Compact-{}.exe
std::string compact_marker_name(std::string_view version);     // compact-attempt-{}
// A download's part file: "{}.part" with a new random version-4 UUID, hyphenated lower-case.
std::string new_part_file_name();
// True exactly for names of that form.
bool is_part_file_name(std::string_view name);

// A name made from cloud data must stay a plain file name inside the "updates" folder: not
// empty, at most 128 bytes, no "..", no '/', no backslash, no control character, not "." .
// Fails with "Ungültiger Dateiname".
Status check_update_file_name(std::string_view name);

// A digest text equal to the lower-case hex digest, same length, ASCII case ignored.
bool digest_matches(std::string_view lower_hex, std::string_view expected);

}  // namespace kv77
