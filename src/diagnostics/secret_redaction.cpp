#include "diagnostics/secret_redaction.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace kv77 {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string keep_only(std::string_view text, const std::function<bool(char)>& keep) {
  std::string out;
  for (const char c : text) {
    if (keep(c)) out.push_back(c);
  }
  return out;
}

// `word` in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t j = 0; j < word.size(); ++j) {
    if (lower(text[j]) != word[j]) return false;
  }
  return true;
}

// The characters of a bearer credential before its "=" padding.
bool credential_char(char c) { return ascii_alnum(c) || std::string_view("-._~+/").find(c) != std::string_view::npos; }

bool base64url_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

bool eyj_at(std::string_view text, std::size_t at) { return text.compare(at, 3, "eyJ") == 0; }

// A JSON web token: a header of "eyJ" and at least ten more Base64url characters, a dot, and at
// least ten more. The header counts where it starts a word (not right after an ASCII letter or
// digit); glued to the word before it ("tokeneyJ…", left when a sanitizer dropped the ":" between
// them) it counts only when the part after the dot begins with "eyJ" as well, since a token's
// header and claims are both JSON objects. So "greyJpegEncoder.compressFrame" is no token.
// Each run of Base64url characters is walked once: its first "eyJ" (at a word start, and anywhere)
// gives the longest header the run can hold.
bool holds_jwt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!base64url_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && base64url_char(text[i])) ++i;
    if (i >= text.size() || text[i] != '.') continue;
    std::size_t at_word = text.size();
    std::size_t at_any = text.size();
    for (std::size_t at = begin; i - at >= 13 && at_word == text.size(); ++at) {
      if (!eyj_at(text, at)) continue;
      if (at_any == text.size()) at_any = at;
      if (at == 0 || !ascii_alnum(text[at - 1])) at_word = at;
    }
    if (at_any == text.size()) continue;
    std::size_t j = i + 1;
    while (j < text.size() && j - (i + 1) < 10 && base64url_char(text[j])) ++j;
    if (j - (i + 1) < 10) continue;
    if (at_word != text.size() || eyj_at(text, i + 1)) return true;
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
    if (secret.empty()) continue;
    if (secret.size() < kShortSecret) {
      short_secrets_.push_back(secret);
      continue;
    }
    for (std::size_t f = 0; f < forms.size(); ++f) {
      const std::string form = keep_only(secret, forms[f]);
      if (form.empty()) continue;
      if (form.size() < kPiece) {
        // A secret of fewer than 12 characters counts whole; a short remainder of a longer one
        // reveals too little to matter.
        if (f == 0) whole_secrets_.push_back(form);
        continue;
      }
      for (std::size_t i = 0; i + kPiece <= form.size(); ++i) pieces_.insert(form.substr(i, kPiece));
    }
  }
}

bool SecretMatcher::reveals_secret(std::string_view text) const {
  if (holds_bearer_credential(text) || holds_jwt(text)) return true;
  if (std::any_of(whole_secrets_.begin(), whole_secrets_.end(),
                  [text](const std::string& secret) { return text.find(secret) != std::string_view::npos; })) {
    return true;
  }
  // Every window of 12 characters looked up once: linear in the text, whatever the secret's length.
  if (pieces_.empty()) return false;
  for (std::size_t i = 0; i + kPiece <= text.size(); ++i) {
    if (pieces_.contains(text.substr(i, kPiece))) return true;
  }
  return false;
}

bool SecretMatcher::value_carries_secret(std::string_view text) const {
  return std::find(short_secrets_.begin(), short_secrets_.end(), text) != short_secrets_.end() ||
         reveals_secret(text);
}

bool holds_bearer_credential(std::string_view text) {
  constexpr std::string_view kWord = "bearer";
  for (std::size_t at = 0; at + kWord.size() < text.size(); ++at) {
    if (at > 0 && ascii_alnum(text[at - 1])) continue;
    if (!starts_with_ignoring_case(text.substr(at), kWord)) continue;
    std::size_t i = at + kWord.size();
    const std::size_t blanks = i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == blanks) continue;
    const std::size_t begin = i;
    bool digit_or_inner_upper = false;
    while (i < text.size() && credential_char(text[i])) {
      if ((text[i] >= '0' && text[i] <= '9') || (i > begin && text[i] >= 'A' && text[i] <= 'Z')) {
        digit_or_inner_upper = true;
      }
      ++i;
    }
    while (i < text.size() && text[i] == '=') ++i;
    if (i - begin >= 8 && digit_or_inner_upper) return true;
  }
  return false;
}

bool names_secret(std::string_view key) {
  // The key's words, lower-cased; only the last two matter.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!ascii_alnum(c)) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    const bool camel_break = i > 0 && c >= 'A' && c <= 'Z' && key[i - 1] >= 'a' && key[i - 1] <= 'z';
    if (camel_break && !words.back().empty()) words.emplace_back();
    words.back().push_back(lower(c));
  }
  if (words.back().empty()) words.pop_back();
  if (words.empty()) return false;
  const std::string& last = words.back();

  static constexpr std::array<std::string_view, 11> kWhole{
      "token", "password", "passwort", "passwd", "secret", "authorization", "cookie", "credential", "credentials",
      "grant", "bearer"};
  static constexpr std::array<std::string_view, 3> kEndings{"token", "password", "secret"};
  static constexpr std::array<std::string_view, 5> kKeyKinds{"api", "private", "secret", "session", "access"};
  if (std::find(kWhole.begin(), kWhole.end(), last) != kWhole.end()) return true;
  if (std::any_of(kEndings.begin(), kEndings.end(), [&last](std::string_view w) { return last.ends_with(w); })) {
    return true;
  }
  // "api_key", "apiKey" and the glued "apikey" alike.
  const std::string before = words.size() >= 2 ? words[words.size() - 2] : std::string();
  return std::any_of(kKeyKinds.begin(), kKeyKinds.end(), [&](std::string_view kind) {
    return (last == "key" && before == kind) || last == std::string(kind) + "key";
  });
}

namespace {

void redact_value(Json& value, const SecretMatcher& matcher, bool top) {
  if (value.is_string()) {
    if (matcher.value_carries_secret(value.get_ref<const std::string&>())) value = std::string(kRedacted);
    return;
  }
  if (value.is_array()) {
    for (auto& element : value) redact_value(element, matcher, false);
    return;
  }
  if (!value.is_object()) return;
  // A secret in a key of a copied object: the object goes whole, its own key stays.
  if (!top) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (matcher.reveals_secret(it.key())) {
        value = std::string(kRedacted);
        return;
      }
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (names_secret(it.key())) {
      // Null and booleans carry no secret: replacing them would only suggest one was there.
      if (!it.value().is_null() && !it.value().is_boolean()) it.value() = std::string(kRedacted);
    } else {
      redact_value(it.value(), matcher, false);
    }
  }
}

}  // namespace

void redact_secrets(Json& value, const SecretMatcher& matcher) { redact_value(value, matcher, true); }

}  // namespace kv77
