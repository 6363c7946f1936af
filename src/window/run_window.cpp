#include "window/run_window.h"

#include <memory>
#include <thread>
#include <utility>

#include "base/cleanups.h"
#include "payloads.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "window/environment.h"
#include "window/geometry.h"
#include "window/put_file.h"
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

// Waits for the service to end and raises the signal. The thread is never joined: the service
// may outlive the launcher, and the signal is shared so that it outlives runWindow too.
void watch(platform::native_process process, std::shared_ptr<exit_signal> exited) {
  std::thread([process, exited = std::move(exited)] {
    platform::wait_for_exit(process);
    exited->raise();
  }).detach();
}

}  // namespace

window_files platform_window_files() {
  return {putFile, platform::create_unique_directory, platform::remove_tree};
}

window_host default_window_host(alert_function alert) {
  return {embedded::loader_image, embedded::loader_license, handshake_timing{}, std::move(alert),
          platform_window_files()};
}

void runWindow(const window_host& host, platform::process_command command, const std::string& cache,
               const std::string& release) {
  std::string loader = platform::join_path(release, kLoaderFileName);
  if (!host.files.put_file(loader, host.loader_image) ||
      !host.files.put_file(platform::join_path(release, kLoaderLicenseFileName),
                           host.loader_license)) {
    host.alert(kPlacementFailed);
    return;
  }

  std::unique_ptr<window_shell> shell = make_window_shell();
  if (!shell || !shell->bind(loader) || shell->runtime_version().empty()) {
    host.alert(kNoRuntime);
    return;
  }

  auto session = host.files.create_unique_directory(release, "session-");
  if (!session) {
    host.alert(kNoSessionDirectory);
    return;
  }
  base::cleanups cleanups;
  cleanups.add([&host, path = *session] { host.files.remove_tree(path); });

  std::string channel = platform::join_path(*session, "window");
  command.environment =
      with_variable_last(platform::environment_entries(), kChannelVariable, channel);
  auto process = platform::start_process(command);
  if (!process) {
    host.alert(kServiceNotStarted);
    return;
  }
  auto exited = std::make_shared<exit_signal>();
  watch(*process, exited);

  handshake_result reported = handshake(channel, *exited, host.timing);
  switch (reported.outcome) {
    case handshake_outcome::url:
      break;
    case handshake_outcome::timed_out:
      host.alert(kTimedOut);
      return;
    case handshake_outcome::service_ended:
      host.alert(kServiceEnded);
      return;
  }

  shell->set_dpi_aware();
  window_options options;
  options.title = kTitle;
  options.width = window_size(shell->system_metric(0), kDefaultWidth);
  options.height = window_size(shell->system_metric(1), kDefaultHeight);
  options.user_data_folder =
      platform::join_path(platform::join_path(cache, "KavronaRP"), "WindowProfile");
  options.developer_mode = false;
  options.auto_focus = true;
  options.centred = true;
  if (!shell->create(options)) {
    host.alert(kWindowFailed);
    return;
  }
  shell->set_min_size(kMinimumWidth, kMinimumHeight);
  shell->set_title(kTitle);
  shell->navigate(reported.url);
  shell->run();
}

}  // namespace kv::window
