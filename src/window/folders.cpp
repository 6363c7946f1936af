#include "window/folders.h"

#include "platform/files.h"
#include "version.h"

namespace kv::window {

launcher_folders folders_in(const std::string& cache) {
  launcher_folders folders;
  folders.root = platform::join_path(cache, "KavronaRP");
  folders.release = platform::join_path(platform::join_path(folders.root, "Releases"), kVersion);
  folders.window_profile = platform::join_path(folders.root, "WindowProfile");
  return folders;
}

}  // namespace kv::window
