// A loader library with every entry point of the shell that finds no browser runtime: its version
// is empty, as on a machine without one. Nothing past the runtime check may be called.
#include <cstdlib>

#include "window/qt/loader_abi.h"

#define KV_SHELL_EXPORT extern "C" __attribute__((visibility("default")))

KV_SHELL_EXPORT const char* kv_shell_runtime_version() {
  return "";
}
KV_SHELL_EXPORT void kv_shell_screen_size(unsigned*, unsigned*) {
  std::abort();
}
KV_SHELL_EXPORT int kv_shell_create(const kv_shell_options*) {
  std::abort();
}
KV_SHELL_EXPORT void kv_shell_set_min_size(int, int) {
  std::abort();
}
KV_SHELL_EXPORT void kv_shell_set_title(const char*) {
  std::abort();
}
KV_SHELL_EXPORT void kv_shell_navigate(const char*) {
  std::abort();
}
KV_SHELL_EXPORT int kv_shell_run() {
  std::abort();
}

KV_SHELL_ENTRY_POINTS_MATCH_THE_LOADER();
