#include "platform/library.h"

#include <dlfcn.h>

namespace kv::platform {

std::optional<library_handle> load_library(const std::string& path) {
  // dlopen searches the library path for a name without a slash; only an absolute path names
  // exactly one file.
  if (path.empty() || path.front() != '/') return std::nullopt;
  // RTLD_LOCAL: the library's symbols (and those of what it pulls in) stay out of the global
  // namespace, so they cannot bind to or override ours.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  return library;
}

library_function find_function(library_handle library, const char* name) {
  void* symbol = ::dlsym(library, name);
  // POSIX guarantees that a dlsym result for a function converts to a function pointer.
  return reinterpret_cast<library_function>(symbol);
}

}  // namespace kv::platform
