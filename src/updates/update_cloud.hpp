#pragma once
// The cloud calls of the update workers, behind an interface so that tests can feed replies
// block by block. The real one uses the shared HTTPS client with the bearer token.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/https_client.hpp"

namespace kv77 {

inline constexpr std::chrono::milliseconds kUpdateCheckTimeout{15'000};
inline constexpr std::chrono::milliseconds kUpdateDownloadTimeout{300'000};
inline constexpr std::size_t kCheckReplyLimit = 1'048'576;
inline constexpr std::size_t kManifestReplyLimit = 65'536;

class UpdateCloud {
 public:
  virtual ~UpdateCloud() = default;
  // GET of base URL + path; a status outside 200 to 299 fails; the body at most `limit` bytes.
  virtual Result<std::string> get(const std::string& path, const std::string& token, std::size_t limit) const = 0;
  // HEAD of base URL + path; a status outside 200 to 299 fails; the Content-Disposition header.
  virtual Result<std::optional<std::string>> head_disposition(const std::string& path,
                                                              const std::string& token) const = 0;
  // GET of base URL + path, the body streamed: `on_head` sees the Content-Disposition header
  // before any body byte (after the status was found in 200 to 299), then `on_block` each block.
  // An error of either callback ends the call with that error.
  virtual Status download(const std::string& path, const std::string& token,
                          const std::function<Status(const std::optional<std::string>&)>& on_head,
                          const std::function<Status(std::string_view)>& on_block) const = 0;
};

// The cloud of the settings (KV77_CLOUD_URL, KV77_CLOUD_CA_FILE, the proxy of the environment),
// 15 s per check call and 300 s per download.
std::shared_ptr<const UpdateCloud> make_https_update_cloud();

// The same for a given base URL and trust (tests and benchmarks).
std::shared_ptr<const UpdateCloud> make_https_update_cloud(std::string base_url, HttpsClientOptions check_options,
                                                           HttpsClientOptions download_options);

}  // namespace kv77
