extern "C" int kv_shell_placeholder() { return 0; }
