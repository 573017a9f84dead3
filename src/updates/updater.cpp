/*
 * Runs the update check and the download on detached threads. They share a SharedUpdateState,
 * guarded by its mutex, and an atomic busy flag. The start functions set the flag and the run
 * functions clear it when they end, so at most one task started through them works at a time. A
 * check stores a validated offer, perhaps with a compact package from the manifest. A download
 * copies that offer, streams it into a part file, verifies size and digest, and renames the file
 * to the installer name. prepare_update_install then re-verifies the file and hands out its
 * absolute path.
 */
#include "updates/updater.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "preferences/session_file.hpp"
#include "updates/update_files.hpp"
#include "updates/update_offer.hpp"

namespace kv77 {

namespace {

// A default cloud is made for each call and kept alive by holder, so the returned reference is
// valid only while holder lives.
const UpdateCloud& cloud_of(const UpdaterEnv& env, std::shared_ptr<const UpdateCloud>& holder) {
  holder = env.cloud ? env.cloud : make_https_update_cloud();
  return *holder;
}

// A load failure gives its own message. A load that succeeds without a token means no session and
// gives "Bitte anmelden".
Result<std::string> session_token(const std::filesystem::path& data_folder, const UpdaterEnv& env) {
  auto token = env.load_token ? env.load_token(data_folder) : load_session(data_folder);
  if (!token) return fail(token.error().message);
  if (!*token) return fail("Bitte anmelden");
  return std::move(**token);
}

std::optional<std::uint64_t> unsigned_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string available_message(const Json& offer) {
  const std::string version = json_string(offer, "version").value_or("");
  const Json* compact = offer.contains("compact") ? &offer["compact"] : nullptr;
  if (compact != nullptr) {
    if (const auto size = unsigned_of(*compact, "file_size")) {
      // Whole MiB, rounded to the nearest, ties to even (the default rounding of printf).
      char mib[64];
      // 15,728,640 bytes are exactly 15 MiB and show as 15. 2,621,440 bytes (2.5 MiB) show as 2,
      // and 3,670,016 bytes (3.5 MiB) show as 4.
      std::snprintf(mib, sizeof mib, "%.0f", static_cast<double>(*size) / 1'048'576.0);
      return "Version " + version + " verfügbar · kompaktes Update " + mib + " MB";
    }
  }
  return "Version " + version + " verfügbar";
}

// Steps 1 to 8 of the check; the new offer, or nullopt when the cloud offers nothing.
Result<std::optional<Json>> check_for_update(const std::filesystem::path& data_folder, const UpdaterEnv& env) {
  auto token = session_token(data_folder, env);
  if (!token) return fail(token.error());
  std::shared_ptr<const UpdateCloud> holder;
  const UpdateCloud& cloud = cloud_of(env, holder);
  auto body = cloud.get("/api/updates/check?version=" + std::string(kProgramVersion), *token, kCheckReplyLimit);
  if (!body) return fail(body.error());
  auto reply = parse_json(*body);
  if (!reply) return fail(reply.error().message);
  // A reply that is not an object, or whose update_available is not true, is no error, just no
  // offer; the rest of the reply is not checked.
  if (!reply->is_object() || !json_true(*reply, "update_available")) return std::optional<Json>();
  auto offer = validate_update_offer(*reply, kProgramVersion);
  if (!offer) return fail(offer.error());
  const std::string version = offer->at("version").get<std::string>();
  const std::string url = offer->at("download_url").get<std::string>();

  // The head of the download URL must name the native setup file. Otherwise the check fails, and
  // run_update_check keeps the earlier offer in the state.
  auto disposition = cloud.head_disposition(url, *token);
  if (!disposition) return fail(disposition.error());
  if (!matches_setup_filename(header_text(*disposition), version)) {
    return fail("Das angebotene Update gehört zur bisherigen App; kein natives Update freigegeben");
  }

  // The compact path is silent: any failure leaves the offer without a package from the manifest.
  bool marker = false;
  // A marker for this version is written when a compact installer is handed out, and it skips the
  // manifest, so the offer gets no compact package from it. The folder is not created here; a
  // missing folder counts as no marker.
  if (auto folder = UpdatesFolder::open(data_folder, false)) marker = folder->exists(compact_marker_name(version));
  if (!marker) {
    const auto version_dir = env.version_dir ? env.version_dir() : find_version_dir();
    if (version_dir) {
      if (auto manifest_body = cloud.get(url + "?manifest=1", *token, kManifestReplyLimit)) {
        if (auto manifest = read_update_manifest(*manifest_body)) {
          if (auto compact = take_compact_package(version, *version_dir, *manifest)) {
            (*offer)["compact"] = std::move(*compact);
          }
        }
      }
    }
  }
  return std::optional<Json>(std::move(*offer));
}

// The offer of the file being fetched: the full package, or the compact one with its size and digest.
// A compact package the check reply carried itself was never validated, so its size and digest
// are checked here as for one from the manifest: an unbounded or unverifiable package is never
// requested.
Result<Json> download_offer(const Json& offer, bool compact) {
  Json out = offer;
  if (!compact) {
    out["kind"] = "full";
    return out;
  }
  // The caller sets compact only when offer["compact"] is an object. The copy takes the compact
  // size and digest in place of the full ones, so fetch_package checks the compact file against
  // them. "kind" lets prepare_update_install tell a compact download apart.
  const Json& c = offer["compact"];
  if (auto st = check_compact_size_and_digest(c); !st) return fail(st.error());
  out["file_size"] = *unsigned_of(c, "file_size");
  out["file_hash"] = *json_string(c, "file_hash");
  out["kind"] = "compact";
  return out;
}

// The path made absolute against the working folder, the way the service itself reaches the
// file, without resolving links: "." components are dropped (each names the folder it stands in),
// while ".." stays, since after a link it leads elsewhere than a textual step back.
Result<std::filesystem::path> full_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(ec.message());
  std::filesystem::path out;
  // With working folder /srv, "./data/./updates/a.exe" gives "/srv/data/updates/a.exe", while
  // "data/../x" keeps its "..".
  for (const auto& part : absolute) {
    if (part != ".") out /= part;
  }
  return out;
}

// 8 MiB: a background write-back starts each time at least this much has arrived since the last
// one.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// One transfer into a part file; the part file is removed by the caller on failure.
struct Transfer {
  std::optional<UpdatesFolder> folder;
  std::string part_name;
  int fd = -1;
  std::uint64_t count = 0;
  std::uint64_t flushed = 0;  // bytes whose write-back to the disk was started
  Sha256Stream sha;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take fewer bytes than given; the loop writes the rest and retries an interrupted
// write.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Steps 3 to 11 of the download; the installer's path on success.
Result<std::filesystem::path> fetch_package(const std::filesystem::path& data_folder, const Json& offer,
                                            bool compact, Transfer& t,
                                            const std::shared_ptr<SharedUpdateState>& state, const UpdaterEnv& env) {
  auto token = session_token(data_folder, env);
  if (!token) return fail(token.error());
  const std::uint64_t expected = unsigned_of(offer, "file_size").value_or(0);
  const std::string version = json_string(offer, "version").value_or("");
  const std::string url = json_string(offer, "download_url").value_or("");
  const std::string final_name = compact ? compact_installer_name(version) : full_installer_name(version);
  // The version comes from the cloud and goes into a file name, so the name is checked before
  // anything is requested or created.
  if (auto st = check_update_file_name(final_name); !st) return fail(st.error());
  if (expected == 0) return fail("Update-Größe fehlt");

  std::shared_ptr<const UpdateCloud> holder;
  const UpdateCloud& cloud = cloud_of(env, holder);
  // Runs when the reply head arrives. The setup name is checked again on this reply, and only then
  // are the folder and the part file created, so a refused reply leaves no file.
  auto on_head = [&](const std::optional<std::string>& disposition) -> Status {
    if (!matches_setup_filename(header_text(disposition), version)) return fail("Falsches Updatepaket");
    auto folder = UpdatesFolder::open(data_folder, true);
    if (!folder) return fail(folder.error());
    t.folder.emplace(std::move(*folder));
    auto fd = t.folder->create_exclusive(t.part_name);
    if (!fd) return fail(fd.error());
    t.fd = *fd;
    return {};
  };
  auto on_block = [&](std::string_view block) -> Status {
    if (block.empty()) return {};
    t.count += block.size();
    // The count rises before the write, so a block that would pass the announced size fails
    // without being written.
    if (t.count > expected) return fail("Update größer als angekündigt");
    if (auto st = write_all(t.fd, block); !st) return st;
    // Start writing what came so far to the disk while the rest arrives, so that the flush at
    // the end has little left to do. Only a hint: the flush at the end is what counts.
    if (t.count - t.flushed >= kWritebackStep) {
      (void)::sync_file_range(t.fd, static_cast<off_t>(t.flushed), static_cast<off_t>(t.count - t.flushed),
                              SYNC_FILE_RANGE_WRITE);
      t.flushed = t.count;
    }
    t.sha.add(block);
    // count is at most expected here, so the percent stays between 0 and 100: 3,000,000 of
    // 12,000,000 bytes gives 25.
    const auto percent = static_cast<std::uint32_t>(t.count * 100 / expected);
    std::lock_guard lock(state->mutex);
    state->state.percent = percent;
    state->state.message = "Update wird geladen · " + std::to_string(percent) + " %";
    return {};
  };
  if (auto st = cloud.download(compact ? url + "?compact=1" : url, *token, on_head, on_block); !st) return fail(st.error());
  if (t.fd < 0) return fail("Falsches Updatepaket");  // no reply head reached the check

  // The fsync comes before close and rename, so the file under the installer name has its content
  // on disk; an fsync or close error fails the download.
  if (::fsync(t.fd) != 0) return fail(os_error_text(errno));
  const int fd = std::exchange(t.fd, -1);
  if (::close(fd) != 0) return fail(os_error_text(errno));
  const auto expected_hash = json_string(offer, "file_hash").value_or("");
  // A short reply fails through count != expected. hex() ends the stream, and it is called only
  // once the file is closed.
  if (t.count != expected || !digest_matches(t.sha.hex(), expected_hash)) return fail("Update-Prüfsumme stimmt nicht");
  if (auto st = t.folder->rename_replacing(t.part_name, final_name); !st) return fail(st.error());
  return t.folder->path() / final_name;
}

}  // namespace

Updater create_updater(const std::filesystem::path& data_folder, UpdaterEnv env) {
  return Updater(data_folder, std::move(env));
}

void run_update_check(const std::filesystem::path& data_folder, const std::shared_ptr<SharedUpdateState>& state,
                      const std::shared_ptr<std::atomic<bool>>& busy, const UpdaterEnv& env) {
  auto outcome = check_for_update(data_folder, env);
  {
    std::lock_guard lock(state->mutex);
    UpdateState& s = state->state;
    // A failed check changes only the message, so an earlier offer and its download stay usable.
    if (!outcome) {
      s.message = "Update-Prüfung: " + outcome.error().message;
    } else if (!*outcome) {
      s.message = "Keine neuere freigegebene Version verfügbar";
      s.offer.reset();
      s.downloaded_path.reset();
      s.downloaded_offer.reset();
    } else {
      Json& offer = **outcome;
      // The same offer again keeps a finished download. A different offer drops it and resets
      // percent, so no file of an older offer is handed out.
      if (!(s.offer && json_equal(*s.offer, offer))) {
        s.downloaded_path.reset();
        s.downloaded_offer.reset();
        s.percent = 0;
      }
      s.message = available_message(offer);
      s.offer = std::move(offer);
    }
  }
  busy->store(false);
}

void run_update_download(const std::filesystem::path& data_folder, const Json& offer,
                         const std::shared_ptr<SharedUpdateState>& state,
                         const std::shared_ptr<std::atomic<bool>>& busy, const UpdaterEnv& env) {
  Transfer t;
  t.part_name = new_part_file_name();
  bool compact = false;
  // Compact is tried only when the offer has a compact object and no compact download of this
  // state has failed. After one failure, the next download fetches the full package.
  if (offer.is_object() && offer.contains("compact") && offer["compact"].is_object()) {
    std::lock_guard lock(state->mutex);
    compact = !state->state.compact_failed;
  }
  Result<std::filesystem::path> installer = fail("");
  Json chosen;
  if (auto chosen_offer = download_offer(offer, compact)) {
    chosen = std::move(*chosen_offer);
    installer = fetch_package(data_folder, chosen, compact, t, state, env);
  } else {
    installer = fail(chosen_offer.error());
  }
  // On failure the part file is closed and removed; without an opened folder no part file was
  // created.
  if (!installer) {
    if (t.fd >= 0) {
      ::close(t.fd);
      t.fd = -1;
    }
    if (t.folder) t.folder->remove(t.part_name);
  }

  std::lock_guard lock(state->mutex);
  UpdateState& s = state->state;
  if (installer) {
    s.downloaded_path = *installer;
    s.downloaded_offer = std::move(chosen);
    s.percent = 100;
    s.message = compact ? "Kompaktes Update geprüft und bereit zur Installation"
                        : "Update geprüft und bereit zur Installation";
  } else {
    s.downloaded_path.reset();
    s.downloaded_offer.reset();
    if (compact) {
      s.compact_failed = true;
      s.message = "Kompaktes Update fehlgeschlagen (" + installer.error().message +
                  ") · bitte erneut laden, dann das vollständige Update";
    } else {
      s.message = "Download fehlgeschlagen: " + installer.error().message;
    }
  }
  busy->store(false);
}

void start_update_check(const Updater& updater) {
  // exchange returns the earlier value, so while a check or download runs this call does nothing.
  if (updater.busy()->exchange(true)) return;
  try {
    // The thread holds its own copies of the shared pointers, so the state outlives this call.
    // std::thread throws system_error when no thread can start, and then the flag is released.
    std::thread([folder = updater.data_folder(), state = updater.state(), busy = updater.busy(),
                 env = updater.env()] { run_update_check(folder, state, busy, env); })
        .detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(updater.state()->mutex);
      updater.state()->state.message = std::string("Update-Prüfung: ") + e.code().message();
    }
    updater.busy()->store(false);
  }
}

Status start_update_download(const Updater& updater) {
  if (updater.busy()->exchange(true)) return fail("Update wird bereits bearbeitet");
  std::optional<Json> offer;
  {
    std::lock_guard lock(updater.state()->mutex);
    // The offer is copied under the lock, so the thread works on a copy that a later check cannot
    // change.
    offer = updater.state()->state.offer;
  }
  if (!offer) {
    updater.busy()->store(false);
    return fail("Kein Update ausgewählt");
  }
  try {
    std::thread([folder = updater.data_folder(), offer = std::move(*offer), state = updater.state(),
                 busy = updater.busy(), env = updater.env()] { run_update_download(folder, offer, state, busy, env); })
        .detach();
  } catch (const std::system_error& e) {
    updater.busy()->store(false);
    return fail(e.code().message());
  }
  return {};
}

Json build_update_status(const Updater& updater) {
  std::lock_guard lock(updater.state()->mutex);
  const UpdateState& s = updater.state()->state;
  Json version = nullptr;
  if (s.offer && s.offer->is_object() && s.offer->contains("version")) version = (*s.offer)["version"];
  return Json{{"available", s.offer.has_value()},
              {"busy", updater.busy()->load()},
              {"downloaded", s.downloaded_path.has_value()},
              {"percent", s.percent},
              {"status", s.message},
              {"version", std::move(version)}};
}

Result<Json> prepare_update_install(const Updater& updater) {
  std::lock_guard lock(updater.state()->mutex);
  const UpdateState& s = updater.state()->state;
  // The whole preparation runs under the state mutex, so no task can change the state while the
  // file is verified.
  if (updater.busy()->load()) return fail("Update wird bearbeitet");
  if (!s.downloaded_path) return fail("Update zuerst herunterladen");
  if (!s.downloaded_offer) return fail("Update fehlt");
  // The file is hashed again, since it may have changed on disk after the download.
  if (auto st = verify_update_file(*s.downloaded_path, *s.downloaded_offer); !st) return fail(st.error());
  // The desktop application runs the installer from its own working folder: hand it the full path.
  auto path = full_path(*s.downloaded_path);
  if (!path) return fail(path.error());
  // The result of writing the marker is ignored. When the marker is written, later checks of this
  // version skip the manifest's compact package.
  if (json_string(*s.downloaded_offer, "kind") == std::optional<std::string>("compact")) {
    if (const auto version = json_string(*s.downloaded_offer, "version")) {
      (void)write_compact_attempt_marker(updater.data_folder(), *version);
    }
  }
  return Json{{"offer", *s.downloaded_offer}, {"path", path->string()}};
}

}  // namespace kv77
