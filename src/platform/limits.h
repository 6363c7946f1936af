// The process's own resource limits.
#pragma once

#include <cstddef>
#include <optional>

namespace kv::platform {

// Lifts the limit on open files as far as the system lets this process go without privileges:
// every page-server connection holds a descriptor, and the common default of 1024 would stop
// the server early. Returns false when the limit could not be changed; where the system has no
// such per-process limit it does nothing and returns true.
bool raise_open_file_limit();

// The number of files the process may have open now, or nullopt where the system has no such
// per-process limit.
std::optional<std::size_t> open_file_limit();

// Hands the heap's free memory back to the system, every thread's arena included, where the
// allocator keeps it otherwise (glibc); elsewhere it does nothing.
void release_free_memory();

// Makes every allocation of at least `size` bytes a mapping of its own, given back to the system
// as soon as it is freed, for a process that makes large buffers on many threads (glibc would
// otherwise raise that size as it goes and keep such buffers in the threads' arenas, beyond the
// reach of release_free_memory); elsewhere it does nothing.
void map_large_blocks_apart(std::size_t size);

}  // namespace kv::platform
