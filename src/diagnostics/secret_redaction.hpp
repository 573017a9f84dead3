#pragma once
// Keeps secrets out of the diagnostics report and its export file. The report copies values of
// the runtime's status reply and of other parts as they are; this last pass over the whole report
// makes sure that no session token, password or session secret can ride along in them.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kv77 {

// What replaces a removed value.
inline constexpr std::string_view kRedacted = "[entfernt]";

// The known secret texts (the stored session token), each also in the forms the report's text
// sanitizers could make of it, and from which a report text must not hold any piece of 12
// characters or more (a shorter secret: the whole of it).
class SecretMatcher {
 public:
  explicit SecretMatcher(const std::vector<std::string>& secrets);
  // True when the text holds a piece of a known secret, a bearer credential or a JSON web token.
  bool reveals_secret(std::string_view text) const;

 private:
  std::vector<std::string> pieces_;
};

// True when an object key names a secret ("token", "password", "secret", "authorization", ...),
// compared on its ASCII letters and digits without regard to case.
bool names_secret(std::string_view key);

// Walks the whole value: a member whose key names a secret keeps its key with the value
// "[entfernt]"; a member whose key reveals a secret is removed; a text that reveals a secret
// becomes "[entfernt]".
void redact_secrets(Json& value, const SecretMatcher& matcher);

}  // namespace kv77
