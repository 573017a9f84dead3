/*
 * Chooses the proxy for HTTPS calls from environment variables in a fixed order of priority,
 * reading them through an EnvLookup so that any source of variables can be used.
 */
#include "net/proxy.hpp"

#include <array>
#include <cstdlib>

namespace kv77 {

namespace {

template <std::size_t N>
std::string first_set(const EnvLookup& env, const std::array<const char*, N>& names) {
  for (const char* name : names) {
    // A variable set to an empty string is skipped: ALL_PROXY="" with HTTPS_PROXY set picks
    // HTTPS_PROXY.
    if (auto value = env(name); value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

ProxyChoice choose_proxy(const EnvLookup& env) {
  static constexpr std::array<const char*, 6> kProxyVars = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                            "https_proxy", "HTTP_PROXY", "http_proxy"};
  static constexpr std::array<const char*, 2> kNoProxyVars = {"NO_PROXY", "no_proxy"};
  ProxyChoice choice;
  choice.proxy = first_set(env, kProxyVars);
  // NO_PROXY is read only when a proxy was chosen; otherwise no_proxy stays empty.
  if (!choice.proxy.empty()) choice.no_proxy = first_set(env, kNoProxyVars);
  return choice;
}

ProxyChoice proxy_from_environment() {
  return choose_proxy([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace kv77
