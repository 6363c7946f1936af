#include "support/processes.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "support/temp_dir.h"

namespace kv::test {

namespace fs = std::filesystem;

std::vector<int> process_ids() {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<int> processes_running_from(const std::string& folder) {
  std::string prefix = folder;
  if (!prefix.ends_with('/')) prefix += '/';
  std::vector<int> found;
  for (int pid : process_ids()) {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && program.string().starts_with(prefix)) found.push_back(pid);
  }
  return found;
}

int parent_of(int pid) {
  // The second field, the name in parentheses, may hold spaces and parentheses itself.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

std::vector<int> children_of(int parent) {
  std::vector<int> found;
  for (int pid : process_ids()) {
    if (parent_of(pid) == parent) found.push_back(pid);
  }
  return found;
}

std::string command_line_of(int pid) {
  return read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

}  // namespace kv::test
