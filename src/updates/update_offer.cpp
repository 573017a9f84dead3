/*
 * Checks what the cloud sends about an update before anything acts on it. Version texts become
 * three 32-bit numbers, and an offer passes only when each rule holds in order. A compact package
 * is taken only when every listed file in the version folder hashes to its given digest. The file
 * also builds the names used in the "updates" folder. The helpers turn a missing member, a wrong
 * JSON type or a non-object into nullopt or nullptr, which the callers report with their own
 * failure text.
 */
#include "updates/update_offer.hpp"

#include <cctype>
#include <limits>

#include <unistd.h>

#include "common/crypto.hpp"
#include "updates/update_files.hpp"

namespace kv77 {

namespace {

// Drops one leading '+', then needs at least one ASCII digit and nothing else. The limit is
// checked after every digit, so the uint64 never grows past ten times the 32-bit maximum plus
// nine. "+7" gives 7 and "4294967295" passes, while "4294967296", "" and "7a" give nothing.
std::optional<std::uint32_t> next_version_part(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An unsigned JSON integer (a negative or fractional number is no size).
std::optional<std::uint64_t> unsigned_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // A non-negative integer may be stored as signed or as unsigned, so both are read: 5 stored as
  // signed gives 5, and -5 gives nothing.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Through len it reports how many bytes the space at the start of s takes, 0 when there is none; a
// table entry counts only when it is a whole prefix of s.
bool is_unicode_space_byte_start(std::string_view s, std::size_t& len) {
  // ASCII white space and the common Unicode spaces encoded in UTF-8.
  len = 0;
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto sp : kSpaces) {
    if (s.starts_with(sp)) {
      len = sp.size();
      return true;
    }
  }
  return false;
}

// At the end it tries the last one, two and three bytes and cuts only when a space covers exactly
// those bytes (l == back). For text ending in a two-byte table entry, the one-byte try finds no
// space and the two-byte try cuts both bytes. It repeats until no space is left at the end.
std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (is_unicode_space_byte_start(s, len)) s.remove_prefix(len);
  while (!s.empty()) {
    bool cut = false;
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      std::size_t l = 0;
      if (is_unicode_space_byte_start(s.substr(s.size() - back), l) && l == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

// A relative name under the version folder: '/' or '\\' may separate parts but not start the name.
// It may not contain ':' or ".." anywhere. "lib/a.so" and "lib\\a.so" pass; "../a", "/a", "a..b",
// "C:a" and names with a space fail.
bool offline_name_valid(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos || name.find(':') != std::string_view::npos) {
    return false;
  }
  if (name.front() == '/' || name.front() == '\\') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> out{};
  std::size_t count = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (count == 3) return std::nullopt;
    const auto part = next_version_part(piece);
    if (!part) return std::nullopt;
    out[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return out;
}

Result<Json> validate_update_offer(const Json& reply, std::string_view program_version) {
  const Json* version = member(reply, "version");
  if (version == nullptr || !version->is_string()) return fail("Update-Version fehlt");
  const std::string& version_text = version->get_ref<const std::string&>();
  const auto offered = parse_version(version_text);
  // An over-long version text (many leading zeros) would make installer names no file system takes.
  if (!offered || version_text.size() > kMaxVersionText) return fail("Update-Version ungültig");
  const auto program = parse_version(program_version);
  if (!program) return fail("App-Version ungültig");
  // std::array compares element by element from the first. Against program 0.55.79, offers 0.55.80
  // and 0.56.0 pass, while 0.55.79 and 0.54.99 fail.
  if (!(*offered > *program)) return fail("Kein neueres Update");
  // The path is compared with the version text exactly as sent. So "0.55.080" needs
  // ".../download/0.55.080", even though it parses the same as 0.55.80.
  const Json* url = member(reply, "download_url");
  if (url == nullptr || !url->is_string() ||
      url->get_ref<const std::string&>() != "/api/updates/download/" + version_text) {
    return fail("Falscher Updatepfad");
  }
  const Json* hash = member(reply, "file_hash");
  if (hash == nullptr || !hash->is_string()) return fail("Update-Prüfsumme fehlt");
  if (!is_hex64(hash->get_ref<const std::string&>())) return fail("Update-Prüfsumme ungültig");
  const auto size = unsigned_member(reply, "file_size");
  if (!size) return fail("Update-Größe fehlt");
  if (*size < kMinUpdateSize || *size > kMaxUpdateSize) return fail("Update-Größe ungültig");
  return reply;
}

// Any other control byte, or any byte of 0x80 and above, empties the whole value. An empty value
// has no "filename=" piece, so it never matches.
std::string header_text(const std::optional<std::string>& value) {
  if (!value) return {};
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  return *value;
}

// The "filename=" prefix is case-sensitive, and any number of double quotes is stripped from each
// end of the name. For expected name N, "attachment; filename=\"N\"" matches, while "FILENAME=N"
// and "filename=N.bak" do not. The loop ends after the piece following the last ';'.
bool matches_setup_filename(std::string_view value, std::string_view version) {
  const std::string expected = full_installer_name(version);
  while (true) {
    const auto semi = value.find(';');
    std::string_view piece = trim_unicode(value.substr(0, semi));
    if (piece.starts_with("filename=")) {
      piece.remove_prefix(9);
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      if (piece == expected) return true;
    }
    if (semi == std::string_view::npos) return false;
    value.remove_prefix(semi + 1);
  }
}

Status check_compact_size_and_digest(const Json& c) {
  const Json* hash = member(c, "file_hash");
  if (hash == nullptr || !hash->is_string()) return fail("Prüfsumme fehlt");
  if (!is_hex64(hash->get_ref<const std::string&>())) return fail("Prüfsumme ungültig");
  const auto size = unsigned_member(c, "file_size");
  if (!size || *size < kMinUpdateSize || *size > kMaxUpdateSize) return fail("Größe ungültig");
  return {};
}

// The checks run in order: exact version, exact compact_installer_name, size and digest, then 1 to
// 8 names paired by index with as many digests. Each file is hashed after its backslashes become
// '/'. The first read failure or mismatch stops the check, so success means every listed file was
// read; a name listed twice is hashed twice.
Result<Json> validate_compact_package(const Json& c, std::string_view version,
                                      const std::filesystem::path& version_dir) {
  const Json* v = member(c, "version");
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>() != version) {
    return fail("Kompaktpaket passt nicht zur Version");
  }
  const Json* filename = member(c, "filename");
  if (filename == nullptr || !filename->is_string() ||
      filename->get_ref<const std::string&>() != compact_installer_name(version)) {
    return fail("Kompaktpaket passt nicht zur Version");
  }
  if (auto st = check_compact_size_and_digest(c); !st) return fail(st.error());
  const Json* files = member(c, "offline_files");
  if (files == nullptr || !files->is_array()) return fail("Dateiliste fehlt");
  const Json* hashes = member(c, "offline_hashes");
  if (hashes == nullptr || !hashes->is_array()) return fail("Prüfsummen fehlen");
  if (files->empty() || files->size() > 8 || files->size() != hashes->size()) return fail("Dateiliste ungültig");
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Json& name = (*files)[i];
    if (!name.is_string()) return fail("Dateiname fehlt");
    const Json& expected = (*hashes)[i];
    if (!expected.is_string()) return fail("Prüfsumme fehlt");
    const std::string& given = name.get_ref<const std::string&>();
    if (!offline_name_valid(given)) return fail("Dateiname ungültig");
    std::string relative = given;
    for (char& ch : relative) {
      if (ch == '\\') ch = '/';
    }
    auto digest = sha256_of_file(version_dir / relative);
    if (!digest) return fail(digest.error());
    if (!digest_matches(*digest, expected.get_ref<const std::string&>())) {
      return fail("Vorhandene Datei weicht ab: " + given);
    }
  }
  return c;
}

std::optional<Json> take_compact_package(std::string_view version, const std::filesystem::path& version_dir,
                                         const Json& manifest) {
  const Json* compact = member(manifest, "compact");
  // A manifest that is not an object or has no "compact" member passes null, which fails at the
  // version rule. Every error text is dropped.
  auto checked = validate_compact_package(compact ? *compact : Json(nullptr), version, version_dir);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

std::optional<Json> read_update_manifest(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// "/a/versions/1.2.3/app" gives "/a/versions/1.2.3". "app" gives nothing because its parent is
// empty. "/app" gives nothing because its parent is the root, whose parent is itself.
std::optional<std::filesystem::path> version_dir_of(const std::filesystem::path& executable) {
  const std::filesystem::path candidate = executable.parent_path();
  if (candidate.empty() || !candidate.has_parent_path() || candidate.parent_path() == candidate) return std::nullopt;
  if (candidate.parent_path().filename() != "versions") return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> find_version_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return version_dir_of(exe);
}

std::string full_installer_name(std::string_view version) {
  return "Korvane77-Native-" + std::string(version) + "-Setup.exe";
}

std::string compact_installer_name(std::string_view version) {
  return "Korvane77-Compact-" + std::string(version) + ".exe";
}

std::string compact_marker_name(std::string_view version) { return "compact-attempt-" + std::string(version); }

std::string new_part_file_name() { return uuid_v4() + ".part"; }

// Needs 41 bytes: 36 lower-case hex UUID characters with hyphens at 8, 13, 18 and 23, a '4' at 14
// and one of 8, 9, a or b at 19, then ".part". Upper-case letters or a version other than 4 fail.
bool is_part_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  constexpr std::size_t kUuid = 36;
  if (name.size() != kUuid + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Version 4, RFC 4122 variant.
  return name[14] == '4' && std::string_view("89ab").find(name[19]) != std::string_view::npos;
}

// Bytes of 0x80 and above pass, and so does ".hidden"; "a..b", "a/b" and a 129-byte name fail.
Status check_update_file_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128 && name != "." && name.find("..") == std::string_view::npos;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) ok = false;
  }
  if (!ok) return fail("Ungültiger Dateiname");
  return {};
}

// Only expected is lowered, so lower_hex must already be lower-case: lower_hex "ab" matches
// expected "AB" and "ab", but lower_hex "AB" matches neither.
bool digest_matches(std::string_view lower_hex, std::string_view expected) {
  if (lower_hex.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower_hex[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(expected[i])))) return false;
  }
  return true;
}

}  // namespace kv77
