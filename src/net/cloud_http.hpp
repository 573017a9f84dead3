#pragma once
// What the cloud calls share: the cloud base URL, the bearer token header, the client of the
// sign-in and heartbeat calls, and post_cloud_json with its error HttpFailure.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "net/https_client.hpp"

namespace kv77 {

// Time-out of each sign-in and heartbeat call.
inline constexpr std::chrono::milliseconds kCloudCallTimeout{10'000};

// A cloud call got a reply whose HTTP status lies outside 200 to 299.
struct HttpFailure {
  std::uint16_t status = 0;
  std::string message;  // the reply's "error" text, else "Anmeldung oder Freigabe abgelehnt"

  // "{message} (HTTP {status})": the form shown in status lines and replies.
  std::string display() const;
  // Names the type and both fields, status first; for logs of developers only.
  std::string debug() const;
};

// The error of a cloud call: its text, and the HttpFailure when the cloud refused the call
// (error.message is then the failure's display form).
struct CloudCallError {
  Error error;
  std::optional<HttpFailure> http_failure;
};

template <typename T>
using CloudResult = std::expected<T, CloudCallError>;

// The HTTPS client of the cloud calls and the cloud base URL ("https://host[:port]") that each
// API path is appended to.
struct CloudClient {
  std::string base_url;
  HttpsClient http;
};

// A client for the cloud of the settings (KV77_CLOUD_URL, KV77_CLOUD_CA_FILE) with the proxy
// of the environment and the given time-out per call.
CloudClient make_cloud_client(std::chrono::milliseconds timeout = kCloudCallTimeout);

// The header "Authorization: Bearer {token}". A token holding a control character (below 0x20,
// or 0x7F) is refused with "Ungültige Sitzung", so it can never inject a header.
Result<HttpHeader> bearer_header(std::string_view token);

// POSTs `body` as compact JSON to base URL + `path`, with the bearer header when a token is
// given. No reply: "Server nicht erreichbar" (the client's error as its cause). The reply body
// (at most 1 MiB) must be JSON whatever the status, else the read or parse error. Status 200
// to 299: the parsed value; any other: an HttpFailure.
CloudResult<Json> post_cloud_json(const CloudClient& client, std::string_view path, const Json& body,
                                  const std::optional<std::string>& token);

}  // namespace kv77
