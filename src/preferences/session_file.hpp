#pragma once
// The stored cloud session token: "session.dpapi" in the data folder, protected for the current
// user, replaced whole through "session.tmp". No state and no lock of its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "platform/session_protection.hpp"

namespace kv77 {

inline constexpr std::string_view kSessionFileName = "session.dpapi";
inline constexpr std::string_view kSessionTempName = "session.tmp";
inline constexpr std::string_view kInvalidSession = "Ungültige Sitzung";

// Longest token that is saved.
inline constexpr std::size_t kMaxSessionTokenBytes = 65'535;

// The stored token; nothing when there is no session file (or its existence cannot be
// determined). Fails with "Sitzungsdatei zu groß" for a file above 1,048,575 bytes (before it is
// read), with the protection's error when it cannot be unprotected, and with "Ungültige Sitzung"
// when the token is not UTF-8 or holds a control character (below 0x20, or 0x7F).
Result<std::optional<std::string>> load_session(
    const std::filesystem::path& data_folder,
    const std::optional<std::filesystem::path>& key_dir = settings().key_dir
                                                              ? std::optional<std::filesystem::path>(*settings().key_dir)
                                                              : std::nullopt);

// Protects the token and replaces the session file durably, creating the data folder when it is
// missing. A token that is empty, longer than 65,535 bytes, not UTF-8 or holding a control
// character fails with "Ungültige Sitzung". Every failure leaves the previous file in place.
Status save_session(const std::filesystem::path& data_folder, std::string_view token,
                    const std::optional<std::filesystem::path>& key_dir =
                        settings().key_dir ? std::optional<std::filesystem::path>(*settings().key_dir)
                                           : std::nullopt);

// Deletes the session file; a missing file is no error.
Status delete_session(const std::filesystem::path& data_folder);

}  // namespace kv77
