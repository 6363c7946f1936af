// The window shell: a native top-level window filled by a browser view, bound to the loader
// library that runWindow has placed. One implementation per platform: on the Linux host our Qt
// WebEngine loader library (window/qt), on Windows WebView2 through WebView2Loader.dll. Every
// call is made on the main thread, which also runs the message loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kv::window {

// The loader library's file name in the release directory: "WebView2Loader.dll" on Windows, our
// Qt shell library on the Linux host. Defined by the platform's window shell.
extern const char kLoaderFileName[];

struct window_options {
  std::string title;  // "Каврона RP"
  int width = 0;      // outer size in pixels
  int height = 0;
  std::string user_data_folder;  // the window profile directory, kept between runs
  bool developer_mode = false;   // context menus and developer tools
  bool auto_focus = true;        // keyboard focus into the view whenever the window activates
  bool centred = true;           // centred on the primary screen
  // For a system that may end the process as soon as the window has answered its end of the
  // session (Windows: WM_ENDSESSION): called then, once the window is gone and instead of
  // returning from run(), to finish the run's teardown and end the process. Empty: run() returns
  // as after a close.
  std::function<void()> ended;
  // Development builds only: the browser engine's DevTools endpoint on 127.0.0.1 at this port
  // (the Linux window; WebView2 ignores it). 0: none.
  int remote_debugging_port = 0;
};

enum class run_end { closed, view_lost };

struct screen_size {
  unsigned width = 0;
  unsigned height = 0;
};

class window_shell {
 public:
  virtual ~window_shell() = default;

  // Loads the loader library at `loader_path` by that full path (never by a search) and resolves
  // its entry points. False when it cannot be loaded.
  virtual bool bind(const std::string& loader_path) = 0;
  // The installed browser runtime's version; empty when there is none or the query fails.
  virtual std::string runtime_version() = 0;
  // Makes the process aware of the screens' pixel density: sizes from here on are the screen's own
  // pixels.
  virtual void set_dpi_aware() = 0;
  // The primary screen's size in the pixels windows are sized in; 0 for a side that cannot be
  // measured.
  virtual screen_size primary_screen() = 0;
  // Creates and shows the window with its browser view; false on any failure.
  virtual bool create(const window_options& options) = 0;
  virtual void set_min_size(int width, int height) = 0;
  // SetWindowTextW on the native top-level window.
  virtual void set_title(const std::string& title) = 0;
  // Loads `url` unchanged, fragment included.
  virtual void navigate(const std::string& url) = 0;
  // Runs the message loop until the window has been closed: by the user or at the system's
  // request to end (`closed`; platform/end_request.h on the Linux host), or by the
  // shell itself when the browser view's processes failed more often than view_recovery.h allows
  // (`view_lost`). Each failure is logged with its kind; the view is reloaded or made again.
  virtual run_end run() = 0;
};

// The platform's window shell.
std::unique_ptr<window_shell> make_window_shell();

}  // namespace kv::window
