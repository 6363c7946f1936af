// The launcher's entry: the single-instance guard, the page server, the installation of the
// launch service, the launcher window and the teardown, all on the main thread.
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/cleanups.h"
#include "base/elapsed.h"
#include "friends/friends.h"
#include "gateway/dispatcher.h"
#include "gateway/upstream.h"
#include "gateway/world.h"
#include "http/http_server.h"
#include "payloads.h"
#include "platform/end_request.h"
#include "platform/environment.h"
#include "platform/exit.h"
#include "platform/files.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/self_image.h"
#include "platform/socket.h"
#include "settings.h"
#include "startup/alert.h"
#include "startup/install.h"
#include "startup/main.h"
#include "startup/page_server_options.h"
#include "update/update.h"
#include "version.h"
#include "window/debugging_port.h"
#include "window/folders.h"
#include "window/run_window.h"

namespace {

using namespace kv;

constexpr char kLaunchServiceFileName[] = "Kavrona RP Windows.exe";

std::string port_taken() {
  return "Закройте другой экземпляр лаунчера. Порт " + std::to_string(gateway::kPageServerPort) +
         " занят.";
}

constexpr char kInstallFailed[] = "Не удалось подготовить игру";

// What the page server's threads use. They are not stopped at the end of the run (the process
// ends with them), so none of this is ever destroyed.
struct page_server {
  friends::friends_app friends_app;
  gateway::world_set worlds;
};

// Starts the page server in a thread of its own; false when it cannot serve (it logs why).
bool start_page_server(platform::native_socket listening, platform::system& os) {
  gateway::cabinet_settings cabinet{settings::kCabinetOrigin, settings::kCabinetCaFile};
  friends::game_servers game_servers;
  game_servers.address = settings::kGameServer;
  game_servers.count = gateway::kWorldTable.size();

  static page_server* const server = new page_server{friends::friends_app(game_servers, os), {}};
  server->worlds = gateway::make_worlds(
      cabinet, std::bind_front(&friends::friends_app::friends, &server->friends_app));

  auto started = std::make_shared<std::promise<http::serve_status>>();
  std::future<http::serve_status> outcome = started->get_future();
  http::server_options options =
      startup::page_server_options(gateway::may_block, gateway::answer_bound);
  options.started = [started](http::serve_status status) { started->set_value(status); };
  if (!platform::start_detached(os, [&os, listening, options = std::move(options),
                                     handler = gateway::make_dispatcher(server->worlds)] {
        http::serve(os, listening, handler, options);
      })) {
    log::error("page server: no thread to serve on");
    return false;
  }
  return outcome.get() == http::serve_status::serving;
}

const char* install_outcome(startup::install_result result, bool existed) {
  switch (result) {
    case startup::install_result::current:
      return "kept";
    case startup::install_result::installed:
      return existed ? "replaced" : "installed";
    case startup::install_result::no_temporary:
      return "failed: no temporary file";
    case startup::install_result::failed:
      return "failed";
  }
  return "failed";
}

// The self-update's settings; a development build may take the feed from its environment.
update::update_settings chosen_update_settings() {
  update::update_settings chosen;
  chosen.feed = settings::kUpdateFeed;
  if (settings::kUpdateFeedVariable[0] != '\0') {
    auto named = platform::environment_variable(settings::kUpdateFeedVariable);
    if (named) chosen.feed = *named;
  }
  if (settings::kUpdateHoldSwapVariable[0] != '\0') {
    chosen.hold_swap_until_end =
        platform::environment_variable(settings::kUpdateHoldSwapVariable).value_or("") == "1";
  }
  chosen.public_key = settings::kUpdatePublicKey;
  chosen.version = kv::kVersion;
  chosen.platform = kv::kReleasePlatform;
  chosen.fetch.ca_file = settings::kCabinetCaFile;
  return chosen;
}

// Every run ends here, whatever ended it: the last line of the log. The process ends right after,
// so a replacement of the executable in progress is let finish first.
int finish() {
  update::end_update();
  log::info("exit 0");
  return 0;
}

// The teardown after start-up has got as far as the clean-ups: they run, the last registered
// first, and the run ends.
int tear_down(base::cleanups& cleanups) {
  cleanups.run();
  return finish();
}

// True, with its log line, once the system has asked the launcher to end: start-up then goes
// no further.
bool ending(const char* where) {
  if (!platform::end_requested()) return false;
  platform::log_end_request(where);
  return true;
}

}  // namespace

int kv::startup::main() {
  return main(platform::real_system());
}

int kv::startup::main(platform::system& os) {
  log::info(std::string("Kavrona RP launcher ") + kv::kVersion + " starting");
  const std::string guard = "guard " + std::string(gateway::kPageServerHost);
  auto listening = platform::listen_loopback(gateway::kPageServerPort);
  if (!listening) {
    log::warning(guard + " refused: another instance holds it");
    startup::alert(port_taken());
    return finish();
  }
  log::info(guard + " taken");
  base::cleanups cleanups;
  cleanups.add([socket = *listening] { platform::close_socket(socket); });
  if (ending("before the page server")) return tear_down(cleanups);

  // Best effort: with the common limit of 1024 open files the page server would refuse
  // connections at about 250.
  platform::raise_open_file_limit();
  if (!start_page_server(*listening, os)) {
    // The player sees what a port held by another program shows: this run cannot serve.
    startup::alert(port_taken());
    return tear_down(cleanups);
  }

  auto cache = platform::user_cache_directory();
  if (!cache) {
    log::warning("no user cache directory");
    return tear_down(cleanups);
  }
  const window::launcher_folders folders = window::folders_in(*cache);
  const std::string& release = folders.release;
  if (!platform::make_directories(release, os)) {
    log::warning("the release folder cannot be created");
    return tear_down(cleanups);
  }
  // From here on every line and every alert also goes to the file; a log that cannot be opened
  // changes nothing else.
  if (!log::open(folders.root)) log::warning("the log file cannot be opened");
  if (ending("before the install")) return tear_down(cleanups);
  if (auto self = platform::running_executable()) {
    update::remove_leftovers(*self, os);
  }

  std::string service = platform::join_path(release, kLaunchServiceFileName);
  auto install_start = std::chrono::steady_clock::now();
  bool existed = platform::path_exists(service);
  startup::install_result installed = startup::install(
      service, embedded::launch_service_image, embedded::launch_service_image_sha256, cleanups, os);
  log::info(std::string("launch service ") + install_outcome(installed, existed) + " in " +
            std::to_string(base::milliseconds_since(install_start)) + " ms");
  switch (installed) {
    case startup::install_result::current:
    case startup::install_result::installed:
      break;
    case startup::install_result::no_temporary:
      return tear_down(cleanups);
    case startup::install_result::failed:
      startup::alert(kInstallFailed);
      return tear_down(cleanups);
  }

  platform::process_command command;
  command.program = service;
  command.working_directory = release;
  window::window_host host = window::default_window_host(startup::alert);
  host.runtime_minimum = settings::kBrowserRuntimeMinimum;
  host.remote_debugging_port = window::remote_debugging_port(settings::kRemoteDebuggingVariable);
  // The update check starts only once the window is shown, on a thread the exit does not wait for.
  host.shown = [root = folders.root, &os] {
    update::start_update_check(chosen_update_settings(), root, os);
  };
  // Where the window must finish the teardown itself before it answers the system, the process
  // ends there, after the same teardown.
  host.end_process = [&cleanups] { platform::exit_now(tear_down(cleanups)); };
  window::runWindow(host, os, command, folders);
  return tear_down(cleanups);
}
