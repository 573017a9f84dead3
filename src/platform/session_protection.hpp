#pragma once
// Protection of the stored session token for the current user: AES-256-GCM with a random
// 32-byte key in "session.key" of the user's key folder. The folder (0700) and the key file
// (0600) must belong to the effective user and be closed to group and others; both are
// checked at every use. A blob holds a magic, a version, a random nonce, the ciphertext and
// the tag; nothing of the protected bytes appears in the clear.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/settings.hpp"

namespace kv77 {

inline constexpr std::string_view kSessionFileTooLarge = "Sitzungsdatei zu groß";
inline constexpr std::string_view kSessionProtectionFailed =
    "Windows konnte die Sitzung nicht entschlüsseln/speichern";

// Largest input of `dpapi_transform` (and largest session file that is read).
inline constexpr std::size_t kMaxSessionBlobBytes = 1'048'575;

// Name of the key file inside the key folder, and the key's length.
inline constexpr std::string_view kSessionKeyFileName = "session.key";
inline constexpr std::size_t kSessionKeyBytes = 32;

enum class ProtectDirection { protect, unprotect };

// The key folder named by the setting KV77_KEY_DIR, nothing when it is unset.
std::optional<std::filesystem::path> configured_key_dir();

// The key folder used when none is configured: "$XDG_CONFIG_HOME/korvane77" when that variable
// holds an absolute path, else "~/.config/korvane77" of the effective user.
Result<std::filesystem::path> default_key_dir();

// Protects or unprotects `input` with the key in `key_dir` (nothing: `default_key_dir()`).
// Protect creates the folder (0700) and the key (0600, random bytes) when they are missing;
// unprotect never creates them. Input above 1,048,575 bytes fails with "Sitzungsdatei zu groß".
// Every other failure (key folder or file missing, of the wrong owner, mode or size; a blob
// that is empty, truncated, of another format or made with another key) fails with
// "Windows konnte die Sitzung nicht entschlüsseln/speichern", the reason as its causes.
Result<std::string> dpapi_transform(std::string_view input, ProtectDirection direction,
                                    const std::optional<std::filesystem::path>& key_dir = configured_key_dir());

// Makes sure a session could be protected now, before a sign-in hands out credentials for one:
// reads the key in `key_dir` (nothing: `default_key_dir()`), creating the folder and key when
// missing, with the same checks and the same error as protecting.
Status ensure_session_key(const std::optional<std::filesystem::path>& key_dir = configured_key_dir());

}  // namespace kv77
