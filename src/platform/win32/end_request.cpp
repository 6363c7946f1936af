// The system asks a Windows program to end through its top-level windows: a logoff or shutdown
// sends WM_QUERYENDSESSION and WM_ENDSESSION to each, `taskkill` without /F posts WM_CLOSE to
// each. The launcher's window answers them itself (window/win32); before it exists, and beside
// it, a hidden top-level window of a thread of its own takes them here and notes the request.
#include <windows.h>

#include <atomic>

#include "platform/end_request.h"

namespace kv::platform {
namespace {

constexpr wchar_t kWindowClassName[] = L"KavronaLauncherEnd";
// The longest that the answer to WM_ENDSESSION waits for the teardown, which ends the process.
constexpr DWORD kTeardownWait = 10'000;

enum request : int { none = 0, close_message, end_session };

std::atomic<int> first_request{none};
DWORD main_thread = 0;

void note(request kind) {
  int expected = none;
  first_request.compare_exchange_strong(expected, kind);
}

// The main thread's shown windows (the launcher's window, an alert) are closed as the player
// closes them, so that its teardown can come.
BOOL CALLBACK close_shown_window(HWND window, LPARAM) {
  if (::IsWindowVisible(window)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) {
        note(end_session);
        ::EnumThreadWindows(main_thread, close_shown_window, 0);
        // The system may end the process as soon as this is answered; the main thread's
        // teardown ends it first.
        ::Sleep(kTeardownWait);
      }
      return 0;
    case WM_CLOSE:
      note(close_message);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

struct watch_start {
  HANDLE done;
  bool made = false;
};

DWORD WINAPI watch(void* argument) {
  auto* start = static_cast<watch_start*>(argument);
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClassName;
  HWND window = nullptr;
  if (::RegisterClassExW(&window_class) != 0) {
    // Top-level and never shown: a message-only window would not be asked.
    window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClassName, L"", WS_POPUP, 0, 0, 0, 0,
                               nullptr, nullptr, instance, nullptr);
  }
  start->made = window != nullptr;
  // `start` belongs to the waiting thread, which goes on once this is set.
  ::SetEvent(start->done);
  if (window == nullptr) return 1;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  return 0;
}

}  // namespace

bool take_end_requests() {
  static bool taken = false;
  if (taken) return true;
  main_thread = ::GetCurrentThreadId();
  watch_start start{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (start.done == nullptr) return false;
  HANDLE thread = ::CreateThread(nullptr, 0, watch, &start, 0, nullptr);
  if (thread != nullptr) {
    ::WaitForSingleObject(start.done, INFINITE);
    ::CloseHandle(thread);
    taken = start.made;
  }
  ::CloseHandle(start.done);
  return taken;
}

bool end_requested() {
  return first_request.load() != none;
}

std::string end_request_name() {
  switch (first_request.load()) {
    case close_message:
      return "WM_CLOSE";
    case end_session:
      return "WM_ENDSESSION";
    default:
      return {};
  }
}

int end_request_descriptor() {
  return -1;
}

}  // namespace kv::platform
