// The launcher's entry: the single-instance guard, the page server, the installation of the
// launch service, the launcher window and the teardown, all on the main thread.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/cleanups.h"
#include "base/elapsed.h"
#include "friends/friends.h"
#include "gateway/dispatcher.h"
#include "gateway/upstream.h"
#include "gateway/world.h"
#include "http/http_server.h"
#include "payloads.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "settings.h"
#include "startup/alert.h"
#include "startup/install.h"
#include "startup/main.h"
#include "startup/page_server_options.h"
#include "version.h"
#include "window/run_window.h"

namespace {

using namespace kv;

constexpr std::uint16_t kPageServerPort = 39765;
constexpr char kLaunchServiceFileName[] = "Kavrona RP Windows.exe";

constexpr char kPortTaken[] = "Закройте другой экземпляр лаунчера. Порт 39765 занят.";
constexpr char kInstallFailed[] = "Не удалось подготовить игру";

// What the page server's threads use. They are not stopped at the end of the run (the process
// ends with them), so none of this is ever destroyed.
struct page_server {
  friends::friends_app friends_app;
  std::unique_ptr<gateway::world> first;
  std::unique_ptr<gateway::world> second;
};

// Starts the page server in a thread of its own; false when it cannot serve (it logs why).
bool start_page_server(platform::native_socket listening) {
  gateway::cabinet_settings cabinet{settings::kCabinetOrigin, settings::kCabinetCaFile};
  friends::game_servers game_servers;
  game_servers.address = settings::kGameServer;

  static page_server* const server = new page_server{friends::friends_app(game_servers), {}, {}};
  auto friends = std::bind_front(&friends::friends_app::friends, &server->friends_app);
  server->first = gateway::makeWorld("/cabinet/", "Тальмар", cabinet, friends);
  server->second = gateway::makeWorld("/cabinet/irvena/", "Ирвена", cabinet, friends);

  auto started = std::make_shared<std::promise<http::serve_status>>();
  std::future<http::serve_status> outcome = started->get_future();
  http::server_options options = startup::page_server_options(gateway::may_block);
  options.started = [started](http::serve_status status) { started->set_value(status); };
  try {
    std::thread([listening, options = std::move(options),
                 handler = gateway::make_dispatcher(*server->first, *server->second)] {
      http::serve(listening, handler, options);
    }).detach();
  } catch (...) {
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

// Every run ends here: the last line of the log.
int finish() {
  log::info("exit 0");
  return 0;
}

}  // namespace

int kv::startup::main() {
  log::info(std::string("Kavrona RP launcher ") + kv::kVersion + " starting");
  auto listening = platform::listen_loopback(kPageServerPort);
  if (!listening) {
    log::warning("guard 127.0.0.1:39765 refused: another instance holds it");
    startup::alert(kPortTaken);
    return finish();
  }
  log::info("guard 127.0.0.1:39765 taken");
  base::cleanups cleanups;
  cleanups.add([socket = *listening] { platform::close_socket(socket); });

  // Best effort: with the common limit of 1024 open files the page server would refuse
  // connections at about 250.
  platform::raise_open_file_limit();
  if (!start_page_server(*listening)) {
    // The player sees what a port held by another program shows: this run cannot serve.
    startup::alert(kPortTaken);
    return finish();
  }

  auto cache = platform::user_cache_directory();
  if (!cache) {
    log::warning("no user cache directory");
    return finish();
  }
  std::string folder = platform::join_path(*cache, "KavronaRP");
  std::string release = platform::join_path(platform::join_path(folder, "Releases"), kv::kVersion);
  if (!platform::make_directories(release)) {
    log::warning("the release folder cannot be created");
    return finish();
  }
  // From here on every line and every alert also goes to the file; a log that cannot be opened
  // changes nothing else.
  if (!log::open(folder)) log::warning("the log file cannot be opened");

  std::string service = platform::join_path(release, kLaunchServiceFileName);
  auto install_start = std::chrono::steady_clock::now();
  bool existed = platform::path_exists(service);
  startup::install_result installed = startup::install(
      service, embedded::launch_service_image, embedded::launch_service_image_sha256, cleanups);
  log::info(std::string("launch service ") + install_outcome(installed, existed) + " in " +
            std::to_string(base::milliseconds_since(install_start)) + " ms");
  switch (installed) {
    case startup::install_result::current:
    case startup::install_result::installed:
      break;
    case startup::install_result::no_temporary:
      return finish();
    case startup::install_result::failed:
      startup::alert(kInstallFailed);
      return finish();
  }

  platform::process_command command;
  command.program = service;
  command.working_directory = release;
  window::runWindow(window::default_window_host(startup::alert), command, *cache, release);
  return finish();
}
