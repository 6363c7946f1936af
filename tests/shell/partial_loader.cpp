// A loader library with only the first of the shell's entry points, which a binding must refuse.
extern "C" __attribute__((visibility("default"))) const char* kv_shell_runtime_version() {
  return "1.0.0.0";
}
