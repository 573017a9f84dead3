// Runs one calibration sample upload against the cloud of the settings
// (KV77_CLOUD_URL, KV77_CLOUD_CA_FILE, KV77_KEY_DIR) and prints its outcome as one JSON line:
// {"ok":true} or {"error":"..."}. Until the calibration commands start uploads from the service,
// the end-to-end tests drive the upload through this program.
//
//   calibration_upload_probe <data-folder> <sample-folder> <metadata-json> [<token to store first>]
#include <iostream>

#include "cloud/calibration_upload.hpp"
#include "net/https_client.hpp"
#include "preferences/session_file.hpp"

int main(int argc, char** argv) {
  using namespace kv77;
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: calibration_upload_probe <data-folder> <sample-folder> <metadata-json> [<token>]\n";
    return 2;
  }
  if (auto st = https_global_init(); !st) {
    std::cout << to_compact(Json{{"error", st.error().message}}) << std::endl;
    return 0;
  }
  auto metadata = parse_json(argv[3]);
  if (!metadata) {
    std::cerr << "metadata is not JSON: " << metadata.error().message << "\n";
    return 2;
  }
  if (argc == 5) {
    if (auto st = save_session(argv[1], argv[4]); !st) {
      std::cerr << "cannot store the session: " << st.error().display_with_causes() << "\n";
      return 2;
    }
  }
  const Status outcome = upload_calibration_sample(argv[1], argv[2], *metadata);
  std::cout << to_compact(outcome ? Json{{"ok", true}} : Json{{"error", outcome.error().message}}) << std::endl;
  return 0;
}
