// The running program's own executable file: where it is, and putting a new file in its place for
// the next start while the old one keeps running, so that the executable's name never names
// nothing and never a file other than the one that was checked.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/system.h"

namespace kv::platform {

// The full path of the running executable (links resolved on Linux); nullopt when the system
// cannot tell.
std::optional<std::string> running_executable();

enum class replacement {
  replaced,     // `executable` names the new file; `staged` names nothing of use
  kept,         // `executable` is as it was; `staged` names nothing of use
  undo_failed,  // the new file failed `still_checked` and the old image could not be put back
                // under `executable`: it is at `staged` (or previous_image_path), kept for the
                // player to rename back
};

// Puts the file `staged`, open as `file` since its creation, in place of `executable`, the running
// program, both in one folder; the running process goes on with the old image. `still_checked`
// is asked once `executable` names the new file and before that is final; false puts the old
// image back, as does finding that the name holds another file than `file`. On Linux
// replace_exchanging, on Windows (a running image can be renamed but not replaced)
// replace_moving_aside. Every step goes through `os`. `middle`, when given, is called halfway:
// after the exchange, or between the two renames (a development build holds the swap there).
replacement replace_running_executable(native_file file, const std::string& staged,
                                       const std::string& executable,
                                       const std::function<bool()>& still_checked, system& os,
                                       const std::function<void()>& middle = {});

// The Linux way, in portable calls: `staged` and `executable` swap names in one step and, when the
// result fails, swap back; the old image is then at `staged`. Where the file system cannot swap,
// `file` is checked under `staged` and renamed over `executable`.
replacement replace_exchanging(native_file file, const std::string& staged,
                               const std::string& executable,
                               const std::function<bool()>& still_checked, system& os,
                               const std::function<void()>& middle = {});

// The Windows way, in portable calls so that every system's tests run it: `executable` becomes
// previous_image_path(`executable`) (replacing a leftover of a run that could not remove it), then
// `file` takes its name by its handle; when that fails, or the result fails, both are undone.
// Between the two renames the name is free: see update::swap_gate for the end of the process.
replacement replace_moving_aside(native_file file, const std::string& staged,
                                 const std::string& executable,
                                 const std::function<bool()>& still_checked, system& os,
                                 const std::function<void()>& middle = {});

// The name the replaced image keeps until the next start on Windows: `executable` + ".old".
inline std::string previous_image_path(const std::string& executable) {
  return executable + ".old";
}

}  // namespace kv::platform
