// Drives the Linux window shell the way the launcher does, for the tests:
//   shell_probe <loader path> <profile directory> <url> [width height [debugging port]]
// Prints "runtime <version>", "screen <width> <height>", then "created" or "create failed", and
// "closed" (or "view lost", when the shell gave up on a failing browser view) once the window's
// message loop has returned. The log's lines go to standard error.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/log.h"
#include "window/shell.h"

int main(int argc, char** argv) {
  kv::log::write_to_standard_error(true);
  if (argc != 4 && argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: shell_probe <loader> <profile> <url> [width height [port]]\n");
    return 2;
  }
  std::unique_ptr<kv::window::window_shell> shell = kv::window::make_window_shell();
  if (!shell->bind(argv[1])) {
    std::printf("bind failed\n");
    return 3;
  }
  std::printf("runtime %s\n", shell->runtime_version().c_str());
  shell->set_dpi_aware();
  kv::window::screen_size screen = shell->primary_screen();
  std::printf("screen %u %u\n", screen.width, screen.height);
  std::fflush(stdout);

  kv::window::window_options options;
  options.title = "Каврона RP";
  options.width = argc >= 6 ? std::atoi(argv[4]) : 1280;
  options.height = argc >= 6 ? std::atoi(argv[5]) : 850;
  options.remote_debugging_port = argc == 7 ? std::atoi(argv[6]) : 0;
  options.user_data_folder = argv[2];
  if (!shell->create(options)) {
    std::printf("create failed\n");
    return 4;
  }
  shell->set_min_size(640, 480);
  shell->set_title(options.title);
  shell->navigate(argv[3]);
  std::printf("created\n");
  std::fflush(stdout);
  std::printf(shell->run() == kv::window::run_end::view_lost ? "view lost\n" : "closed\n");
  return 0;
}
