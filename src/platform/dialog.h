// The modal error box with which a failed run tells the user why it ended.
#pragma once

#include <string>

namespace kv::platform {

// Writes `text` and a line feed to standard error, then shows it in a modal error box (an error
// icon, one OK button, the system's default caption) and blocks until the user dismisses it, or
// until the system asks the launcher to end (platform/end_request.h), which closes it. On Linux the
// box is a zenity process, shown only when a display is present.
void show_error_box(const std::string& text);

}  // namespace kv::platform
