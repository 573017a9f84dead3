#include "common/settings.hpp"

#include <cstdlib>
#include <sstream>

namespace kv77 {

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The base URL without trailing "/": every API path ("/api/login") is appended to it directly.
std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/') && !url.ends_with("://")) url.pop_back();
  return url;
}

// A comma-separated list; blanks and tabs around an entry are not part of it, empty entries are left out.
std::vector<std::string> comma_separated(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    items.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
  return items;
}
}  // namespace

Settings Settings::from_environment() {
  Settings s;
  if (auto v = env("KV77_CLOUD_URL")) s.cloud_url = without_trailing_slashes(*v);
  s.cloud_ca_file = env("KV77_CLOUD_CA_FILE");
  if (auto v = env("KV77_ADMIN_ACCOUNT")) s.admin_account = *v;
  if (auto v = env("KV77_REPORT_ACCOUNTS")) s.report_accounts = comma_separated(*v);
  s.key_dir = env("KV77_KEY_DIR");
  return s;
}

const Settings& settings() {
  static const Settings s = Settings::from_environment();
  return s;
}

}  // namespace kv77
