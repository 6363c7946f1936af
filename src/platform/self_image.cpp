#include "platform/self_image.h"

namespace kv::platform {

replacement replace_exchanging(native_file file, const std::string& staged,
                               const std::string& executable,
                               const std::function<bool()>& still_checked, system& os,
                               const std::function<void()>& middle) {
  std::error_code error = os.exchange(staged, executable);
  if (error == std::errc::operation_not_supported) {
    // A rename cannot be undone: the check comes first, and a writer in the moment between it
    // and the rename goes unseen.
    if (!os.same_file(file, staged) || !still_checked()) return replacement::kept;
    return os.rename_open(file, staged, executable) ? replacement::kept : replacement::replaced;
  }
  if (error) return replacement::kept;
  if (middle) middle();
  if (os.same_file(file, executable) && still_checked()) return replacement::replaced;
  if (os.exchange(staged, executable)) return replacement::undo_failed;
  return replacement::kept;
}

replacement replace_moving_aside(native_file file, const std::string& staged,
                                 const std::string& executable,
                                 const std::function<bool()>& still_checked, system& os,
                                 const std::function<void()>& middle) {
  const std::string aside = previous_image_path(executable);
  if (os.rename_replace(executable, aside)) return replacement::kept;
  if (middle) middle();
  if (!os.rename_open(file, staged, executable)) {
    if (os.same_file(file, executable) && still_checked()) return replacement::replaced;
    if (os.rename_open(file, executable, staged)) return replacement::undo_failed;
  }
  // The name was the old image's a moment ago: it takes it back.
  if (os.rename_replace(aside, executable)) return replacement::undo_failed;
  return replacement::kept;
}

}  // namespace kv::platform
