#include "diagnostics/secret_redaction.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace kv77 {

namespace {

// Shortest piece of a secret that counts as revealing it.
constexpr std::size_t kPiece = 12;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string keep_only(std::string_view text, const std::function<bool(char)>& keep) {
  std::string out;
  for (const char c : text) {
    if (keep(c)) out.push_back(c);
  }
  return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < word.size() && same; ++j) same = lower(text[i + j]) == word[j];
    if (same) return true;
  }
  return false;
}

bool base64url_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

// "Bearer " followed by a credential.
bool holds_bearer(std::string_view text) {
  for (std::size_t i = 0; i + 7 < text.size(); ++i) {
    if (contains_ignoring_case(text.substr(i, 7), "bearer ") && text[i + 7] != ' ') return true;
  }
  return false;
}

// A JSON web token: "eyJ" and at least ten Base64url characters, a dot, at least ten more.
bool holds_jwt(std::string_view text) {
  for (auto at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
    std::size_t i = at;
    while (i < text.size() && base64url_char(text[i])) ++i;
    if (i - at < 13 || i >= text.size() || text[i] != '.') continue;
    std::size_t j = i + 1;
    while (j < text.size() && base64url_char(text[j])) ++j;
    if (j - (i + 1) >= 10) return true;
  }
  return false;
}

}  // namespace

SecretMatcher::SecretMatcher(const std::vector<std::string>& secrets) {
  // The forms the report's sanitizers can make of a text, beside the text itself.
  const std::array<std::function<bool(char)>, 6> forms{
      [](char) { return true; },
      [](char c) { return ascii_alnum(c); },
      [](char c) { return ascii_alnum(c) || c == ' ' || c == '_' || c == '-'; },
      [](char c) { return ascii_alnum(c) || std::string_view(" _-=(),.").find(c) != std::string_view::npos; },
      [](char c) { return ascii_alnum(c) || std::string_view(" _-=(),.:>").find(c) != std::string_view::npos; },
      [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; },
  };
  for (const auto& secret : secrets) {
    for (std::size_t f = 0; f < forms.size(); ++f) {
      const std::string form = keep_only(secret, forms[f]);
      if (form.empty()) continue;
      if (form.size() <= kPiece) {
        // A short secret counts whole; a short remainder of a long one reveals too little to matter.
        if (f == 0) pieces_.push_back(form);
        continue;
      }
      for (std::size_t i = 0; i + kPiece <= form.size(); ++i) pieces_.push_back(form.substr(i, kPiece));
    }
  }
  std::sort(pieces_.begin(), pieces_.end());
  pieces_.erase(std::unique(pieces_.begin(), pieces_.end()), pieces_.end());
}

bool SecretMatcher::reveals_secret(std::string_view text) const {
  if (holds_bearer(text) || holds_jwt(text)) return true;
  return std::any_of(pieces_.begin(), pieces_.end(),
                     [text](const std::string& piece) { return text.find(piece) != std::string_view::npos; });
}

bool names_secret(std::string_view key) {
  static constexpr std::array<std::string_view, 11> kWords{"token",  "passw",      "secret",     "authoriz",
                                                           "cookie", "credential", "apikey",     "privatekey",
                                                           "sessionkey", "grant",  "bearer"};
  std::string folded;
  for (const char c : key) {
    if (ascii_alnum(c)) folded.push_back(lower(c));
  }
  return std::any_of(kWords.begin(), kWords.end(),
                     [&folded](std::string_view w) { return folded.find(w) != std::string::npos; });
}

void redact_secrets(Json& value, const SecretMatcher& matcher) {
  if (value.is_string()) {
    if (matcher.reveals_secret(value.get_ref<const std::string&>())) value = std::string(kRedacted);
    return;
  }
  if (value.is_array()) {
    for (auto& element : value) redact_secrets(element, matcher);
    return;
  }
  if (!value.is_object()) return;
  std::vector<std::string> revealing_keys;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (matcher.reveals_secret(it.key())) {
      revealing_keys.push_back(it.key());
    } else if (names_secret(it.key())) {
      it.value() = std::string(kRedacted);
    } else {
      redact_secrets(it.value(), matcher);
    }
  }
  for (const auto& key : revealing_keys) value.erase(key);
}

}  // namespace kv77
