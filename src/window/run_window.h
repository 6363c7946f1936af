// runWindow: places the loader library and its licence, checks the browser runtime, starts the
// launch service with its channel, waits for its interface URL and shows it in the launcher
// window until the user closes it. Every failure shows one alert; the session directory is
// removed on every way out. When the system asks the launcher to end (platform/end_request.h),
// it returns at its next step without an alert, and a window open then is closed as by the user.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/end_request.h"
#include "platform/process.h"
#include "platform/system.h"
#include "window/folders.h"
#include "window/handshake.h"

namespace kv::window {

// The loader licence's file name beside the loader library.
inline constexpr char kLoaderLicenseFileName[] = "WebView2-LICENSE.txt";

using alert_function = std::function<void(const std::string& text)>;

// What runWindow is given besides its caller's system, command and directories; tests give their
// own payloads, timing and alert.
struct window_host {
  std::string_view loader_image;
  std::string_view loader_license;
  handshake_timing timing;
  alert_function alert;
  // The browser baseline's oldest major version of this platform's runtime; an older runtime is
  // logged and the window shown all the same. 0: no check.
  int runtime_minimum = 0;
  // A development build's DevTools endpoint for the window (remote_debugging_port in
  // debugging_port.h); 0: none.
  int remote_debugging_port = 0;
  // Called once on the main thread when the window is shown and navigating, before its message
  // loop runs; it must return at once. Empty: nothing.
  std::function<void()> shown = nullptr;
  // Whether the system has asked the launcher to end: asked before each step that starts
  // something and during the handshake's waits.
  std::function<bool()> end_requested = platform::end_requested;
  // The rest of the run's teardown after runWindow's own, ending the process. Called only where
  // the system may end the process as soon as the window has answered it (Windows: WM_ENDSESSION),
  // so runWindow cannot return first. Empty: the window then only closes.
  std::function<void()> end_process = nullptr;
};

// The program's own: the embedded payloads, 90 s and 150 ms and the program's `alert`.
window_host default_window_host(alert_function alert);

// `command` is the launch service's program and working directory; its environment is set here.
// The placements, the session directory and the handshake's reads of the channel file go through
// `os` (tests give one that fails where they want it to).
void runWindow(const window_host& host, platform::system& os, platform::process_command command,
               const launcher_folders& folders);

}  // namespace kv::window
