#include "platform/dialog.h"

#include <windows.h>

#include "platform/end_request.h"
#include "platform/log.h"
#include "platform/win32/wide.h"

namespace kv::platform {
namespace {

// A GUI program usually has no standard error; when it was started with one (a console, a
// test), the text goes there too.
void write_standard_error(const std::string& text) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

void show_error_box(const std::string& text) {
  write_standard_error(text + "\n");
  std::wstring wide = to_wide(text).value_or(L"");
  // No owner, no caption of our own (the system's default), an error icon and one OK button.
  ::MessageBoxW(nullptr, wide.c_str(), nullptr, MB_ICONERROR | MB_OK);
  // A box closed by the system's request to end (platform/end_request.h) says so.
  if (end_requested()) log_end_request("the alert is closed");
}

}  // namespace kv::platform
