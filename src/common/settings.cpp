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
}  // namespace

Settings Settings::from_environment() {
  Settings s;
  if (auto v = env("KV77_CLOUD_URL")) s.cloud_url = *v;
  s.cloud_ca_file = env("KV77_CLOUD_CA_FILE");
  if (auto v = env("KV77_ADMIN_ACCOUNT")) s.admin_account = *v;
  if (auto v = env("KV77_REPORT_ACCOUNTS")) {
    s.report_accounts.clear();
    std::stringstream in(*v);
    std::string item;
    while (std::getline(in, item, ',')) {
      if (!item.empty()) s.report_accounts.push_back(item);
    }
  }
  s.key_dir = env("KV77_KEY_DIR");
  return s;
}

const Settings& settings() {
  static const Settings s = Settings::from_environment();
  return s;
}

}  // namespace kv77
