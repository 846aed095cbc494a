/*
 * Serves the update check and the install to the web side, keeping the last found update in one
 * mutex-guarded slot that both commands share. A check fills or clears the slot; an install copies
 * it out, or runs its own check when it is empty. The package is then held in memory while it is
 * downloaded, verified and matched to its version, and only after that does it replace the
 * executable. Progress goes out as events along the way.
 */
#include "shell/updater_commands.h"

#include <mutex>
#include <optional>

#include "shell/platform.h"
#include "shell/updater.h"

namespace shell {
namespace {

// Bytes gathered before a Progress event goes out, here 262144: with 16 KiB chunks, every
// sixteenth chunk sends one.
constexpr std::uint64_t kProgressStep = 256 * 1024;

// The update the last check found; download_and_install installs exactly that one.
struct LastCheck {
  std::mutex m;
  std::optional<updater::Update> update;
};

LastCheck& last_check() {
  static LastCheck slot;
  return slot;
}

codec::Json update_json(const updater::Update& u) {
  codec::Json j = codec::Json::object();
  j["version"] = u.version;
  j["currentVersion"] = u.current_version;
  j["body"] = u.notes ? codec::Json(*u.notes) : codec::Json(nullptr);
  j["date"] = u.pub_date ? codec::Json(*u.pub_date) : codec::Json(nullptr);
  return j;
}

void emit_progress(App& app, std::string_view event, codec::Json data) {
  codec::Json j = codec::Json::object();
  j["event"] = event;
  // Null data leaves the key out altogether, as the Finished event does.
  if (!data.is_null()) j["data"] = std::move(data);
  app.emit("updater:download-progress", j);
}

kv::Result<codec::Json> check(Invocation&) {
  auto found = TRY(updater::check(updater::settings_from_env(), KV_VERSION));
  // Taken only after the network call, so a slow server never holds up an install reading the
  // slot.
  std::lock_guard lock(last_check().m);
  last_check().update = found;
  return found ? update_json(*found) : codec::Json(nullptr);
}

kv::Result<codec::Json> download_and_install(Invocation& in) {
  auto settings = updater::settings_from_env();
  std::optional<updater::Update> update;
  {
    std::lock_guard lock(last_check().m);
    update = last_check().update;
  }
  if (!update) update = TRY(updater::check(settings, KV_VERSION));
  if (!update) return kv::fail("No update is available");
  if (std::string type = installation_type(); type != "appimage")
    return kv::fail(fmt::format("Auto-update is not available for {} installations", type));
  if (settings.public_key.empty()) return kv::fail("No update signing key is configured");
  auto key = TRY(updater::parse_public_key(settings.public_key));

  App& app = in.app();
  std::uint64_t pending = 0;
  updater::Progress progress;
  progress.started = [&](std::uint64_t length) {
    emit_progress(app, "Started", {{"contentLength", length ? codec::Json(length) : codec::Json(nullptr)}});
  };
  progress.chunk = [&](std::uint64_t length) {
    pending += length;
    if (pending < kProgressStep) return;
    emit_progress(app, "Progress", {{"chunkLength", pending}});
    pending = 0;
  };
  auto bytes = TRY(updater::download(update->url, progress));
  // The rest below one step, so the reported lengths add up to the bytes received.
  if (pending) emit_progress(app, "Progress", {{"chunkLength", pending}});

  auto trusted = TRY(updater::verify(key, update->signature, bytes));
  // The trusted comment may be relied on here only because verify has just authenticated it.
  TRY(updater::check_signed_release(trusted, update->version));
  TRY(updater::replace_executable(executable_path(), bytes));
  emit_progress(app, "Finished", nullptr);
  std::printf("[updater] installed version %s\n", update->version.c_str());
  std::fflush(stdout);
  return codec::Json(nullptr);
}

}  // namespace

void register_updater_commands(Dispatcher& d) {
  auto& updates = d.app().lane(kUpdateLaneName, kUpdateLane);
  d.add("plugin:updater|check", updates, check);
  d.add("plugin:updater|download_and_install", updates, download_and_install);
}

}  // namespace shell
