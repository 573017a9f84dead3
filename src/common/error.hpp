#pragma once
// The service's error type: one message and optional underlying causes.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kv77 {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> why) : message(std::move(msg)), causes(std::move(why)) {}

  // Wraps this error under a new outer message; the old message becomes the first cause.
  Error context(std::string outer) const;

  // "msg" or "msg\n\nCaused by:\n    cause\n    cause" (the fatal end's form, without "Error: ").
  std::string display_with_causes() const;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kv77
