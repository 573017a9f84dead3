#pragma once
// Files read whole and files replaced whole.
//
// Reading: every file the service reads whole goes through `read_regular_file` (or
// `read_regular_file_if_present`): opened without blocking, checked to be a regular file, then
// read, at most a given number of bytes. A FIFO, a device, a socket or a folder in a file's place
// is never read, so no file can block a thread or be read until memory runs out.
//
// Writing: every file replaced whole goes through `replace_file_durably`: its temporary sibling is
// created fresh (never written through a link or a file that was already there), flushed, renamed
// over the target, and the folder flushed.
//
// Errors: the message of every error here is the system's own text ("No such file or directory",
// "Is a directory", "Input/output error", ...), with the operation and the path
// as its cause, so a reply or status that shows the message shows the reason. Two cases have no
// system text and carry one of their own: "Keine reguläre Datei" and a path holding a NUL.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace kv77 {

// Largest file read whole when the caller names no smaller limit: 64 MiB.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

// The message of a read that found a FIFO, a device or a socket in place of a file.
inline constexpr std::string_view kNotARegularFile = "Keine reguläre Datei";

// The message of a path that holds a NUL character. The system reads a path only up to its first
// NUL, so such a path would name another file than the text says.
inline constexpr std::string_view kPathHoldsNul = "Ungültiger Pfad: enthält ein NUL-Zeichen";

// Refuses a path text that holds a NUL character ("Ungültiger Pfad: enthält ein NUL-Zeichen", the
// path with the NUL shown as "\0" as its cause). Every operation here checks its paths with it;
// callers that keep a path text for later (a pointer file) check it before storing it.
Status check_path_text(std::string_view path);

// Whether a symbolic link as the last part of the path is followed when the file is opened.
enum class LinkPolicy { follow, refuse };

// An error whose message is the system's text for `err` (strerror), with "{what}: {path}" as its
// cause.
Error file_error(int err, std::string_view what, const std::filesystem::path& path);
// The same for an error code of std::filesystem (its message is the system's text).
Error file_error(const std::error_code& ec, std::string_view what, const std::filesystem::path& path);

// Reads a whole regular file (a path holding a NUL is refused before anything is opened). Opened with O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY (and
// O_NOFOLLOW with LinkPolicy::refuse), checked with fstat, then read to its end. Fails, with the
// system's text as the message:
// - the open fails ("No such file or directory", "Permission denied", with LinkPolicy::refuse a
//   link gives "Too many levels of symbolic links");
// - a folder: "Is a directory"; a FIFO, device or socket: "Keine reguläre Datei" (nothing read);
// - more than `max_bytes` bytes: "File too large" (checked before reading and while reading);
// - a read that fails at any point: its error ("Input/output error"); never a partial content.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxWholeFileBytes,
                                      LinkPolicy links = LinkPolicy::follow);

// As `read_regular_file`, but a path that does not exist (ENOENT, also a link to nothing when
// links are followed, or ENOTDIR: a part of the path is not a folder) gives nothing.
Result<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path,
                                                                std::size_t max_bytes = kMaxWholeFileBytes,
                                                                LinkPolicy links = LinkPolicy::follow);

// True for the error of a read that found more than its limit ("File too large"), for callers
// whose Part gives that case a text of its own.
bool is_too_large(const Error& error);

// Replaces `target` whole with `bytes` through its temporary sibling `temp`: a leftover `temp` is
// removed, `temp` is created fresh (O_CREAT | O_EXCL | O_NOFOLLOW, so never written through a link
// or a file that was there), written, flushed to disk, renamed over `target` (a link at `target`
// is replaced, not followed), and the folder is flushed. The old or the new file survives a power
// cut, never a torn one; a failure leaves `target` as it was and removes `temp`. Replacements
// through the same `temp` are serialised within the process.
Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view bytes);

// Creates `path` with `bytes` (failing when anything, also a link, is there), flushed to disk
// with its folder.
Status create_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` to `to` and fails when `to` exists (never overwrites).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to disk.
Status sync_folder(const std::filesystem::path& folder);

// Reads a whole regular file: `read_regular_file` with its defaults (kept for older callers).
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace kv77
