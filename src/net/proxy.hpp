#pragma once
// The proxy that HTTPS calls go through, chosen from the environment.
#include <functional>
#include <optional>
#include <string>

namespace kv77 {

struct ProxyChoice {
  std::string proxy;     // proxy URL; empty: connect directly
  std::string no_proxy;  // comma-separated hosts that bypass the proxy; empty: none
};

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The first set (non-empty) of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy, with the first set of NO_PROXY, no_proxy as the hosts exempted from it.
ProxyChoice choose_proxy(const EnvLookup& env);

// choose_proxy over this process's environment.
ProxyChoice proxy_from_environment();

}  // namespace kv77
