#pragma once
// Keeps secrets out of the diagnostics report and its export file. The report copies values of
// the runtime's status reply and of other parts as they are; this last pass over the whole report
// makes sure that no session token, password or session secret can ride along in them. It never
// removes or renames a key: it only replaces values that carry a secret.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

namespace kv77 {

// What replaces a removed value.
inline constexpr std::string_view kRedacted = "[entfernt]";

// Secrets shorter than this cannot be told apart from ordinary text: only a whole text value
// equal to one counts as carrying it.
inline constexpr std::size_t kShortSecret = 8;

// Shortest piece of a secret that counts as revealing it.
inline constexpr std::size_t kPiece = 12;

// The known secret texts (the stored session token). A secret of kShortSecret characters or more
// is revealed by any text holding it whole (up to 12 characters) or a piece of 12 characters of
// it, also in the forms the report's text sanitizers could make of it.
class SecretMatcher {
 public:
  explicit SecretMatcher(const std::vector<std::string>& secrets);
  // True when the text holds a piece of a known secret, a bearer credential or a JSON web token
  // (one where "eyJ" starts a word, or glued to a word when its claims begin with "eyJ" too).
  bool reveals_secret(std::string_view text) const;
  // True when a text value carries a secret: it reveals one, or it is a short secret whole.
  bool value_carries_secret(std::string_view text) const;

 private:
  struct PieceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Pieces of kPiece characters of the secrets and of their sanitized forms.
  std::unordered_set<std::string, PieceHash, std::equal_to<>> pieces_;
  // Secrets of kShortSecret to kPiece - 1 characters, matched whole.
  std::vector<std::string> whole_secrets_;
  std::vector<std::string> short_secrets_;
};

// True when the text holds a bearer credential: the word "Bearer" (any case, not the end of a
// longer word), blanks, then a run of at least 8 credential characters (ASCII letters, digits and
// "-._~+/", "=" at its end) holding a digit or an upper-case letter after its first character.
// Ordinary words ("Bearer of bad news", "Bearer information") are no credential.
bool holds_bearer_credential(std::string_view text);

// True when an object key names a secret. The key is cut into words at every character other
// than an ASCII letter or digit and where a lower-case letter meets an upper-case one; its last
// word decides: "token", "password", "passwort", "passwd", "secret", "authorization", "cookie",
// "credential(s)", "grant" or "bearer", a word ending in "token", "password" or "secret"
// ("SESSIONTOKEN"), or "key" after "api", "private", "secret", "session" or "access" (also glued:
// "apikey"). So "access_token" and "X-Api-Key" name secrets, "token_budget" and "max_tokens" do not.
bool names_secret(std::string_view key);

// Walks the whole value without removing or renaming a key: a member whose key names a secret
// gets the value "[entfernt]" unless it is null or a boolean; a text carrying a secret becomes
// "[entfernt]"; an object below the top whose own keys reveal a secret becomes "[entfernt]" as a
// whole, under the key it sits in. Numbers are kept unless their key names a secret; null and
// booleans are always kept.
void redact_secrets(Json& value, const SecretMatcher& matcher);

}  // namespace kv77
