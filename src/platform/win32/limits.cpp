#include "platform/limits.h"

namespace kv::platform {

// Winsock sockets are kernel handles, bounded by no per-process limit of this kind.
bool raise_open_file_limit() {
  return true;
}

std::optional<std::size_t> open_file_limit() {
  return std::nullopt;
}

// The Windows heap gives whole free segments back by itself.
void release_free_memory() {}

// The Windows heap maps large blocks apart by itself.
void map_large_blocks_apart(std::size_t) {}

}  // namespace kv::platform
