// The process's own resource limits.
#pragma once

namespace kv::platform {

// Lifts the limit on open files as far as the system lets this process go without privileges:
// every page-server connection holds a few descriptors, and the common default of 1024 would
// stop the server at about 250 connections. Returns false when the limit could not be changed;
// where the system has no such per-process limit it does nothing and returns true.
bool raise_open_file_limit();

}  // namespace kv::platform
