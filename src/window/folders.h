// The launcher's folder in the user's cache directory and what it holds: the log, the release
// directory of this version (the launch service, the loader library and its licence, the session
// directories) and the browser view's profile.
#pragma once

#include <string>

namespace kv::window {

struct launcher_folders {
  std::string root;            // <cache>/KavronaRP, where the log is kept
  std::string release;         // root/Releases/<version>
  std::string window_profile;  // root/WindowProfile
};

launcher_folders folders_in(const std::string& cache);

}  // namespace kv::window
