#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.hpp"

namespace kv77 {
namespace {

// Sets one environment variable for the lifetime of the guard, then restores it.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(Settings, CloudUrlLosesTrailingSlashes) {
  const struct {
    const char* value;
    const char* url;
  } cases[] = {
      {"https://h:8443/", "https://h:8443"},
      {"https://h//", "https://h"},
      {"https://h", "https://h"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://h/base/", "https://h/base"},  // a path stays as written, only its end loses "/"
      {"https://", "https://"},               // nothing of the scheme is taken
  };
  for (const auto& c : cases) {
    EnvVar var("KV77_CLOUD_URL", c.value);
    EXPECT_EQ(Settings::from_environment().cloud_url, c.url) << c.value;
  }
}

TEST(Settings, ReportAccountsIgnoreBlanksAroundEntries) {
  using Ids = std::vector<std::string>;
  const struct {
    const char* value;
    Ids ids;
  } cases[] = {
      {"12,10001", {"12", "10001"}},
      {"12, 10001", {"12", "10001"}},
      {" 12 ,\t10001\t", {"12", "10001"}},
      {"12,,13", {"12", "13"}},
      {"12, ,13,", {"12", "13"}},
      {"1 2,13", {"1 2", "13"}},  // a blank inside an entry stays: that id matches no account
      {" , ", {}},
  };
  for (const auto& c : cases) {
    EnvVar var("KV77_REPORT_ACCOUNTS", c.value);
    EXPECT_EQ(Settings::from_environment().report_accounts, c.ids) << c.value;
  }
}

}  // namespace
}  // namespace kv77
