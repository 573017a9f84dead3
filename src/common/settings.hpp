#pragma once
// Built-in settings, each overridable by an environment variable read once at start-up.
#include <optional>
#include <string>
#include <vector>

namespace kv77 {

struct Settings {
  std::string cloud_url = "https://cloud.korvane77.example";  // trailing "/" left out
  std::optional<std::string> cloud_ca_file;
  std::string admin_account = "10001";
  std::vector<std::string> report_accounts = {"11", "12", "13", "14", "10001"};  // blanks around ids left out
  std::optional<std::string> key_dir;  // folder of the session protection key

  // Reads the KV77_* variables over the defaults.
  static Settings from_environment();
};

// The settings of this process, read on first use.
const Settings& settings();

}  // namespace kv77
