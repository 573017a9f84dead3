/*
 * Chains error messages and prints them with their causes.
 */
#include "common/error.hpp"

namespace kv77 {

Error Error::context(std::string outer) const {
  Error e(std::move(outer));
  // For Error("a", {"b"}).context("c"): message "c", causes "a", "b".
  e.causes.push_back(message);
  e.causes.insert(e.causes.end(), causes.begin(), causes.end());
  return e;
}

std::string Error::display_with_causes() const {
  std::string out = message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (const auto& c : causes) {
      out += "\n    ";
      out += c;
    }
  }
  return out;
}

}  // namespace kv77
