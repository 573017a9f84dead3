#pragma once
// The running cloud session as the main thread sees it.
#include <memory>

#include "cloud/cloud_session.hpp"
#include "service/cloud_link.hpp"

namespace kv77 {

// Starts a cloud session (with credentials for "login", without to use the stored session).
std::shared_ptr<CloudLink> start_cloud_link(std::optional<CloudCredentials> credentials, CloudPaths paths);

}  // namespace kv77
