// A fresh directory under /tmp for one test, removed with everything in it when the object goes,
// whole-file reads and writes for the files a test puts there, and the names a folder holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

class temp_dir {
 public:
  // Creates /tmp/<prefix>-XXXXXX; `created()` says whether that worked.
  explicit temp_dir(std::string_view prefix);
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string read_file(const std::string& path);

// Replaces the file at `path` with exactly `content`.
void write_file(const std::string& path, std::string_view content);

// The names in `folder` that begin with `prefix`, sorted; none when there is no such folder.
std::vector<std::string> names_with_prefix(const std::string& folder, std::string_view prefix);

// What a file may hold before `wanted` is put there, other than `wanted` itself: nothing
// (nullopt: no file), empty, one byte short, one byte long and one byte different.
struct prior_content {
  const char* name;
  std::optional<std::string> content;
};
std::vector<prior_content> missing_or_differing(std::string_view wanted);

}  // namespace kv::test
