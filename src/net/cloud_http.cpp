/*
 * Sends one JSON POST to the cloud and folds every outcome into CloudCallError: transport
 * failures, a reply body that is not JSON, and statuses outside 200 to 299, where only the last
 * carries an HttpFailure. The bearer header is built and checked before anything is sent.
 */
#include "net/cloud_http.hpp"

#include "common/settings.hpp"

namespace kv77 {

namespace {

constexpr std::string_view kRefusedWithoutText = "Anmeldung oder Freigabe abgelehnt";
constexpr std::string_view kNoReply = "Server nicht erreichbar";

std::unexpected<CloudCallError> call_failed(Error error) {
  return std::unexpected(CloudCallError{std::move(error), std::nullopt});
}

// A text as a JSON string literal, for the debug form.
std::string quoted(const std::string& text) {
  // Compact form without ASCII escaping; invalid UTF-8 is replaced instead of throwing, so debug
  // never fails on a message.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// For example status 403 with message "no access" gives "no access (HTTP 403)".
std::string HttpFailure::display() const { return message + " (HTTP " + std::to_string(status) + ")"; }

std::string HttpFailure::debug() const {
  return "HttpFailure { status: " + std::to_string(status) + ", message: " + quoted(message) + " }";
}

CloudClient make_cloud_client(std::chrono::milliseconds timeout) {
  HttpsClientOptions options;
  options.timeout = timeout;
  return CloudClient{settings().cloud_url, HttpsClient(std::move(options))};
}

Result<HttpHeader> bearer_header(std::string_view token) {
  for (const char c : token) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass, so UTF-8 tokens are kept; the check stops at the first control
    // byte.
    if (u < 0x20 || u == 0x7F) return fail("Ungültige Sitzung");
  }
  return HttpHeader{"Authorization", "Bearer " + std::string(token)};
}

CloudResult<Json> post_cloud_json(const CloudClient& client, std::string_view path, const Json& body,
                                  const std::optional<std::string>& token) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = client.base_url + std::string(path);
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  if (token) {
    auto bearer = bearer_header(*token);
    if (!bearer) return call_failed(bearer.error());
    request.headers.push_back(std::move(*bearer));
  }
  try {
    // Serialising can throw a Json::exception, which becomes an error instead of leaving the call.
    request.body = to_compact(body);
  } catch (const Json::exception& e) {
    return call_failed(Error("request body is not valid JSON text", {e.what()}));
  }
  request.max_body = kDefaultMaxReplyBody;

  auto reply = client.http.send(request);
  if (!reply) {
    // No reply within the 10 s is "Server nicht erreichbar", also when the headers came in time
    // and the body trickled past it (the time-out spans the whole call).
    if (!reply.error().got_reply || reply.error().timed_out) {
      return call_failed(reply.error().error.context(std::string(kNoReply)));
    }
    // A reply that came but failed otherwise, such as a body over the limit, keeps the client's
    // error unchanged.
    return call_failed(reply.error().error);
  }
  // The body is read and parsed before the status is looked at.
  auto value = parse_json(reply->body);
  if (!value) return call_failed(value.error());
  if (reply->status >= 200 && reply->status <= 299) return std::move(*value);

  HttpFailure failure;
  failure.status = reply->status;
  // A refused call whose body is not an object with a string "error" keeps the fixed text; status
  // 500 with {"error":"x"}, for example, gives the error text "x (HTTP 500)".
  failure.message = std::string(kRefusedWithoutText);
  if (value->is_object()) {
    const auto error = value->find("error");
    if (error != value->end() && error->is_string()) failure.message = error->get<std::string>();
  }
  return std::unexpected(CloudCallError{Error(failure.display()), std::move(failure)});
}

}  // namespace kv77
