/*
 * Implements the update cloud over HTTPS. Each call builds a request from the base URL plus a path
 * with a bearer header and sends it through one of two clients. Any status outside 200 to 299
 * becomes an error text carrying the status number. Checks and HEAD requests use the check client,
 * and body downloads use the download client, so each has its own options such as its timeout.
 * Downloads stream through a sink whose head callback runs before any body block.
 */
#include "updates/update_cloud.hpp"

#include "common/settings.hpp"
#include "net/cloud_http.hpp"

namespace kv77 {

namespace {

std::string status_text(std::uint16_t status) { return "Server antwortet mit HTTP " + std::to_string(status); }

// Only 2xx counts: 204 passes, and 301 fails even though it is a redirect.
bool status_ok(std::uint16_t status) { return status >= 200 && status <= 299; }

class HttpsUpdateCloud final : public UpdateCloud {
 public:
  HttpsUpdateCloud(std::string base, HttpsClientOptions check, HttpsClientOptions download)
      : base_(std::move(base)), check_(std::move(check)), download_(std::move(download)) {}

  Result<std::string> get(const std::string& path, const std::string& token, std::size_t limit) const override {
    auto request = make_request(HttpMethod::Get, path, token);
    if (!request) return fail(request.error());
    // The caller's limit bounds the body size that the client accepts.
    request->max_body = limit;
    auto reply = check_.send(*request);
    // A transport failure carries a nested error, and only its error part is passed on.
    if (!reply) return fail(reply.error().error);
    if (!status_ok(reply->status)) return fail(status_text(reply->status));
    return std::move(reply->body);
  }

  Result<std::optional<std::string>> head_disposition(const std::string& path,
                                                      const std::string& token) const override {
    auto request = make_request(HttpMethod::Head, path, token);
    if (!request) return fail(request.error());
    auto reply = check_.send(*request);
    if (!reply) return fail(reply.error().error);
    if (!status_ok(reply->status)) return fail(status_text(reply->status));
    return reply->header("Content-Disposition");
  }

  Status download(const std::string& path, const std::string& token,
                  const std::function<Status(const std::optional<std::string>&)>& on_head,
                  const std::function<Status(std::string_view)>& on_block) const override {
    auto request = make_request(HttpMethod::Get, path, token);
    if (!request) return fail(request.error());
    HttpBodySink sink;
    // The status is checked in the head callback, so a failing reply is stopped before on_head or
    // any block sees it.
    sink.head = [&on_head](const HttpReply& head) -> Status {
      if (!status_ok(head.status)) return fail(status_text(head.status));
      return on_head(head.header("Content-Disposition"));
    };
    sink.block = on_block;
    request->sink = &sink;
    auto reply = download_.send(*request);
    if (!reply) return fail(reply.error().error);
    // Success carries no body: the data has already gone to on_block.
    return {};
  }

 private:
  Result<HttpRequest> make_request(HttpMethod method, const std::string& path, const std::string& token) const {
    auto bearer = bearer_header(token);
    if (!bearer) return fail(bearer.error());
    HttpRequest request;
    request.method = method;
    // This is plain concatenation: a base ending in a slash plus a path starting with one gives a
    // double slash, so joining is the caller's concern.
    request.url = base_ + path;
    request.headers.push_back(std::move(*bearer));
    return request;
  }

  std::string base_;
  HttpsClient check_;
  HttpsClient download_;
};

}  // namespace

std::shared_ptr<const UpdateCloud> make_https_update_cloud(std::string base_url, HttpsClientOptions check_options,
                                                           HttpsClientOptions download_options) {
  return std::make_shared<HttpsUpdateCloud>(std::move(base_url), std::move(check_options),
                                            std::move(download_options));
}

std::shared_ptr<const UpdateCloud> make_https_update_cloud() {
  HttpsClientOptions check;
  check.timeout = kUpdateCheckTimeout;
  HttpsClientOptions download;
  download.timeout = kUpdateDownloadTimeout;
  // The default clients differ only in their timeout: 15 s for checks and 300 s for downloads.
  return make_https_update_cloud(settings().cloud_url, std::move(check), std::move(download));
}

}  // namespace kv77
