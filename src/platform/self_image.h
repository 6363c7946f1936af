// The running program's own executable file: where it is, and putting a new file in its place for
// the next start while the old one keeps running.
#pragma once

#include <optional>
#include <string>

#include "platform/system.h"

namespace kv::platform {

// The full path of the running executable (links resolved on Linux); nullopt when the system
// cannot tell.
std::optional<std::string> running_executable();

// Puts the file `staged` in place of `executable`, the running program, both in one folder; the
// running process goes on with the old image. On Linux `staged` is renamed over `executable`. On
// Windows a running image cannot be replaced but can be renamed: replace_moving_aside. False when
// `executable` is left as it was. The renames are made through `os`.
bool replace_running_executable(const std::string& staged, const std::string& executable,
                                system& os = real_system());

// The Windows way, in portable calls so that every system's tests run it: `executable` becomes
// previous_image_path(`executable`) (replacing a leftover of a run that could not remove it), then
// `staged` takes its name; when that second rename fails the first is undone. False when
// `executable` is left as it was (or, should the undo fail too, is missing).
bool replace_moving_aside(const std::string& staged, const std::string& executable,
                          system& os = real_system());

// The name the replaced image keeps until the next start on Windows: `executable` + ".old".
inline std::string previous_image_path(const std::string& executable) {
  return executable + ".old";
}

}  // namespace kv::platform
