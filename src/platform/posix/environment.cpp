#include "platform/environment.h"

#include <cstdlib>

#include "platform/files.h"

extern char** environ;

namespace kv::platform {
namespace {

// The XDG base directory rules ignore a relative value; so does the launcher, which would
// otherwise install into whatever its working directory happens to be.
std::optional<std::string> absolute_directory(const char* name) {
  auto value = environment_variable(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::optional<std::string> user_cache_directory() {
  if (auto cache = absolute_directory("XDG_CACHE_HOME")) return cache;
  if (auto home = absolute_directory("HOME")) return join_path(*home, ".cache");
  return std::nullopt;
}

}  // namespace kv::platform
