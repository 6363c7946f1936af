// Shared libraries loaded by their full path, never found by a search of the library path. A
// loaded library stays loaded for the rest of the process (libraries such as a browser engine
// register exit handlers that must not outlive their code).
#pragma once

#include <optional>
#include <string>

namespace kv::platform {

using library_handle = void*;
// A resolved entry point; the caller casts it to the function's real type.
using library_function = void (*)();

// Loads the library at the absolute path `path`, resolving all of its symbols now. nullopt when
// the path is not absolute or the library (or one it needs) cannot be loaded.
std::optional<library_handle> load_library(const std::string& path);

// The exported function `name` of a loaded library, or nullptr when it has none.
library_function find_function(library_handle library, const char* name);

}  // namespace kv::platform
