#pragma once
// The update component: the Updater handle owned by the main thread, its shared UpdateState and
// busy flag, the check and download workers, the status object, and the installation
// preparation. The service never runs an installer; it hands the verified file's path to the
// desktop application.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "updates/update_cloud.hpp"

namespace kv77 {

inline constexpr std::string_view kUpdatesAfterSignIn = "Updates werden nach der Anmeldung geprüft";

struct UpdateState {
  std::string message = std::string(kUpdatesAfterSignIn);
  std::optional<std::filesystem::path> downloaded_path;
  std::optional<Json> offer;
  std::optional<Json> downloaded_offer;  // present whenever downloaded_path is
  std::uint32_t percent = 0;
  bool compact_failed = false;
};

struct SharedUpdateState {
  mutable std::mutex mutex;
  UpdateState state;

  UpdateState copy() const {
    std::lock_guard lock(mutex);
    return state;
  }
};

// What the workers reach outside; an empty member takes the real one (the cloud of the
// settings, the session file of the data folder, the executable's version folder).
struct UpdaterEnv {
  std::shared_ptr<const UpdateCloud> cloud;
  std::function<Result<std::optional<std::string>>(const std::filesystem::path& data_folder)> load_token;
  std::function<std::optional<std::filesystem::path>()> version_dir;
};

class Updater {
 public:
  // An Updater for the working folder with the real environment; start-up replaces it.
  Updater() : Updater(std::filesystem::path(), UpdaterEnv{}) {}
  Updater(std::filesystem::path data_folder, UpdaterEnv env)
      : data_folder_(std::move(data_folder)),
        state_(std::make_shared<SharedUpdateState>()),
        busy_(std::make_shared<std::atomic<bool>>(false)),
        env_(std::move(env)) {}

  const std::filesystem::path& data_folder() const { return data_folder_; }
  const std::shared_ptr<SharedUpdateState>& state() const { return state_; }
  const std::shared_ptr<std::atomic<bool>>& busy() const { return busy_; }
  const UpdaterEnv& env() const { return env_; }

 private:
  std::filesystem::path data_folder_;
  std::shared_ptr<SharedUpdateState> state_;
  std::shared_ptr<std::atomic<bool>> busy_;
  UpdaterEnv env_;
};

Updater create_updater(const std::filesystem::path& data_folder, UpdaterEnv env = {});

// Starts the check worker unless a worker of this Updater runs; never fails.
void start_update_check(const Updater& updater);

// Starts the download worker: "Update wird bereits bearbeitet" while a worker runs, "Kein Update
// ausgewählt" without an offer.
Status start_update_download(const Updater& updater);

// {"available","busy","downloaded","percent","status","version"}.
Json build_update_status(const Updater& updater);

// The worker bodies, run on their threads; each clears the busy flag at its end.
void run_update_check(const std::filesystem::path& data_folder, const std::shared_ptr<SharedUpdateState>& state,
                      const std::shared_ptr<std::atomic<bool>>& busy, const UpdaterEnv& env);
void run_update_download(const std::filesystem::path& data_folder, const Json& offer,
                         const std::shared_ptr<SharedUpdateState>& state,
                         const std::shared_ptr<std::atomic<bool>>& busy, const UpdaterEnv& env);

// Re-verifies the downloaded installer under the state lock, writes the compact-attempt marker
// for a compact package, and gives {"offer": the downloaded offer, "path": the installer}.
Result<Json> prepare_update_install(const Updater& updater);

}  // namespace kv77
