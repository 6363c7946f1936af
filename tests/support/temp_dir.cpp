#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace kv::test {

temp_dir::temp_dir(std::string_view prefix) {
  std::string name = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(name.data()) != nullptr) path_ = name;
}

temp_dir::~temp_dir() {
  if (!created()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> names_with_prefix(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(std::move(name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<prior_content> missing_or_differing(std::string_view wanted) {
  std::string different(wanted);
  if (!different.empty()) different[different.size() / 2] ^= 0x20;
  return {
      {"missing", std::nullopt},
      {"empty", std::string()},
      {"shorter", std::string(wanted.substr(0, wanted.empty() ? 0 : wanted.size() - 1))},
      {"longer", std::string(wanted) + '\0'},
      {"one byte different", different},
  };
}

}  // namespace kv::test
