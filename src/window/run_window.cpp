#include "window/run_window.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/cleanups.h"
#include "base/elapsed.h"
#include "payloads.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "window/geometry.h"
#include "window/launch_environment.h"
#include "window/put_file.h"
#include "window/runtime_minimum.h"
#include "window/shell.h"

namespace kv::window {
namespace {

constexpr char kTitle[] = "Каврона RP";
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeight = 480;

constexpr char kPlacementFailed[] = "Не удалось подготовить WebView2.";
constexpr char kNoRuntime[] =
    "Установите Microsoft Edge WebView2 Runtime (Evergreen x64) с сайта Microsoft и повторите "
    "запуск.";
constexpr char kNoSessionDirectory[] = "Нет доступа к каталогу лаунчера.";
constexpr char kServiceNotStarted[] = "Не удалось запустить компоненты игры.";
constexpr char kServiceEnded[] =
    "Служба запуска завершилась до открытия окна. Закройте предыдущую версию и повторите запуск.";
constexpr char kTimedOut[] = "Истекло время ожидания интерфейса. Проверьте запуск лаунчера.";
constexpr char kWindowFailed[] = "Не удалось создать окно WebView2.";
constexpr char kViewLost[] =
    "Встроенный браузер лаунчера несколько раз аварийно завершился. Перезапустите лаунчер; если "
    "ошибка повторится, переустановите Microsoft Edge WebView2 Runtime.";

// Waits for the service to end and raises the signal. The thread is never joined: the service
// may outlive the launcher, and the signal is shared so that it outlives runWindow too.
void watch(platform::native_process process, std::shared_ptr<exit_signal> exited) {
  std::thread([process, exited = std::move(exited)] {
    platform::wait_for_exit(process);
    exited->raise();
  }).detach();
}

// True, with its log line, once the system has asked the launcher to end.
bool ending(const window_host& host, const std::string& where) {
  if (!host.end_requested || !host.end_requested()) return false;
  platform::log_end_request(where);
  return true;
}

// Places one payload as putFile does and logs whether it was already there.
bool place(platform::system& os, const std::string& path, std::string_view content,
           std::string_view what) {
  switch (put_file(path, content, os)) {
    case put_result::kept:
      log::info(std::string(what) + " kept");
      return true;
    case put_result::written:
      log::info(std::string(what) + " placed");
      return true;
    case put_result::failed:
      break;
  }
  log::warning(std::string(what) + " cannot be placed");
  return false;
}

}  // namespace

window_host default_window_host(alert_function alert) {
  return {embedded::loader_image, embedded::loader_license, handshake_timing{}, std::move(alert)};
}

void runWindow(const window_host& host, platform::system& os, platform::process_command command,
               const launcher_folders& folders) {
  const std::string& release = folders.release;
  std::string loader = platform::join_path(release, kLoaderFileName);
  if (ending(host, "before the window host")) return;
  if (!place(os, loader, host.loader_image, "loader library") ||
      !place(os, platform::join_path(release, kLoaderLicenseFileName), host.loader_license,
             "loader licence")) {
    host.alert(kPlacementFailed);
    return;
  }

  std::unique_ptr<window_shell> shell = make_window_shell();
  if (!shell || !shell->bind(loader)) {
    log::warning("browser runtime: the loader library cannot be used");
    host.alert(kNoRuntime);
    return;
  }
  std::string runtime = shell->runtime_version();
  if (runtime.empty()) {
    log::warning("browser runtime: none installed");
    host.alert(kNoRuntime);
    return;
  }
  log::info("browser runtime " + runtime);
  if (runtime_older_than(runtime, host.runtime_minimum)) {
    log::warning("browser runtime " + runtime + " is older than the minimum " +
                 std::to_string(host.runtime_minimum) + "; going on, the pages may show wrongly");
  }

  auto session = platform::create_unique_directory(release, "session-", os);
  if (!session) {
    log::warning("the session directory cannot be created");
    host.alert(kNoSessionDirectory);
    return;
  }
  base::cleanups cleanups;
  cleanups.add([&os, path = *session] { platform::remove_tree(path, os); });
  if (ending(host, "before the launch service")) return;

  std::string channel = platform::join_path(*session, "window");
  command.environment =
      with_variable_last(platform::environment_entries(), kChannelVariable, channel);
  auto process = platform::start_process(command);
  if (!process) {
    log::warning("launch service cannot be started");
    host.alert(kServiceNotStarted);
    return;
  }
  log::info("launch service started, process " + std::to_string(platform::process_id(*process)));
  auto exited = std::make_shared<exit_signal>();
  watch(*process, exited);

  auto waiting = std::chrono::steady_clock::now();
  handshake_result reported = handshake(channel, *exited, os, host.timing, host.end_requested);
  std::string after = " after " + std::to_string(base::milliseconds_since(waiting)) + " ms";
  switch (reported.outcome) {
    case handshake_outcome::url:
      // The path and fragment of the interface URL are the service's secrets.
      log::info("handshake: interface at " + log::origin_of(reported.url) + after);
      break;
    case handshake_outcome::timed_out:
      log::warning("handshake: timed out" + after);
      host.alert(kTimedOut);
      return;
    case handshake_outcome::service_ended:
      log::warning("handshake: the launch service ended" + after);
      host.alert(kServiceEnded);
      return;
    case handshake_outcome::end_requested:
      ending(host, "in the handshake" + after);
      return;
  }

  shell->set_dpi_aware();
  window_options options;
  options.title = kTitle;
  screen_size screen = shell->primary_screen();
  options.width = window_size(screen.width, kDefaultWidth);
  options.height = window_size(screen.height, kDefaultHeight);
  options.user_data_folder = folders.window_profile;
  options.developer_mode = false;
  options.auto_focus = true;
  options.centred = true;
  // The window's own way to the same end as below, for a system that will not wait for it.
  options.ended = [&] {
    log::info("window closed");
    cleanups.run();
    if (host.end_process) host.end_process();
  };
  options.remote_debugging_port = host.remote_debugging_port;
  if (options.remote_debugging_port != 0) {
    log::info("browser view: DevTools endpoint on 127.0.0.1:" +
              std::to_string(options.remote_debugging_port) + " (development build)");
  }
  if (ending(host, "before the window")) return;
  if (!shell->create(options)) {
    log::warning("the window cannot be created");
    host.alert(kWindowFailed);
    return;
  }
  log::info("window created, " + std::to_string(options.width) + " x " +
            std::to_string(options.height));
  shell->set_min_size(kMinimumWidth, kMinimumHeight);
  shell->set_title(kTitle);
  shell->navigate(reported.url);
  if (host.shown) host.shown();
  if (shell->run() == run_end::view_lost) {
    log::warning("the browser view failed too often, the window is closed");
    host.alert(kViewLost);
    return;
  }
  ending(host, "the window is closed");
  log::info("window closed");
}

}  // namespace kv::window
