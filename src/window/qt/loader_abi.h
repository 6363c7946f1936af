// The C entry points of our window loader library (the Qt WebEngine shell on the Linux host),
// shared by the library and the launcher that loads it by full path. Plain C types only, so the
// launcher needs no Qt at all. Every call is made on the main thread, which also runs the loop.
#pragma once

#include <type_traits>

extern "C" {

struct kv_shell_options {
  const char* title;  // UTF-8
  int width;          // outer size in pixels
  int height;
  const char* user_data_folder;   // persistent storage of the browser view
  int developer_mode;             // nonzero: context menus and developer tools on
  int auto_focus;                 // nonzero: focus into the view whenever the window activates
  int centred;                    // nonzero: centred on the primary screen
  void (*log)(const char* line);  // a line for the launcher's log (UTF-8); may be null
  // A descriptor that becomes readable when the system asks the launcher to end; the window then
  // closes as when the user closes it. Only watched, never read. -1: none.
  int end_request_descriptor;
  int remote_debugging_port;  // nonzero: the DevTools endpoint on 127.0.0.1 at this port
};

// The browser runtime's version (Qt WebEngine's Chromium), a static string; empty when unknown.
using kv_shell_runtime_version_function = const char* (*)();
// Stores the primary screen's width and height in pixels, each 0 when it cannot be measured,
// among others when no display can be opened.
using kv_shell_screen_size_function = void (*)(unsigned* width, unsigned* height);
// Creates and shows the window with its browser view. 0 on any failure, a missing display
// included; nonzero on success. At most one window per process.
using kv_shell_create_function = int (*)(const kv_shell_options* options);
using kv_shell_set_min_size_function = void (*)(int width, int height);
using kv_shell_set_title_function = void (*)(const char* title);
using kv_shell_navigate_function = void (*)(const char* url);
// Runs the message loop until the window has been closed, then releases the browser engine. 0
// when the user closed it, 1 when the shell closed it because the view's render process kept
// failing (see window/view_recovery.h).
using kv_shell_run_function = int (*)();

}  // extern "C"

// In a library that defines the entry points, after their definitions: each has the type the
// loader calls it through, or the library does not build.
#define KV_SHELL_ENTRY_POINTS_MATCH_THE_LOADER()                                                   \
  static_assert(                                                                                   \
      std::is_same_v<decltype(&kv_shell_runtime_version), kv_shell_runtime_version_function>);     \
  static_assert(std::is_same_v<decltype(&kv_shell_screen_size), kv_shell_screen_size_function>);   \
  static_assert(std::is_same_v<decltype(&kv_shell_create), kv_shell_create_function>);             \
  static_assert(std::is_same_v<decltype(&kv_shell_set_min_size), kv_shell_set_min_size_function>); \
  static_assert(std::is_same_v<decltype(&kv_shell_set_title), kv_shell_set_title_function>);       \
  static_assert(std::is_same_v<decltype(&kv_shell_navigate), kv_shell_navigate_function>);         \
  static_assert(std::is_same_v<decltype(&kv_shell_run), kv_shell_run_function>)
