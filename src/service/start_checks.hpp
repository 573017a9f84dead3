#pragma once
// Checks and completions of a start configuration shared by the desktop's and the cloud's starts.
#include <filesystem>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// Resolves the stored camera bindings against the cameras connected now into "devices". The
// engine lives only for this step and is released on every path.
Status resolve_devices(const std::filesystem::path& library_path, Json& config);

// The reference pictures must still be the ones that were reviewed (skipped without digests).
Status check_reference_digests(const Json& config);

// The configuration was reviewed on an empty board and names a supported lens pipeline.
Status check_review_and_lens(const Json& config);

}  // namespace kv77
