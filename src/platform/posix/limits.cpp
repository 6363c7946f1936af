#include "platform/limits.h"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kv::platform {

bool raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur == files.rlim_max) return true;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

std::optional<std::size_t> open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(files.rlim_cur);
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void map_large_blocks_apart(std::size_t size) {
#if defined(__GLIBC__)
  // A threshold set here is fixed: glibc no longer raises it after each large free.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(size));
#else
  (void)size;
#endif
}

}  // namespace kv::platform
