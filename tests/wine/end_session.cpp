// Sends the launcher's window what the system sends when it ends a program: "close" posts
// WM_CLOSE (what taskkill without /F does); "logoff" sends WM_QUERYENDSESSION and then
// WM_ENDSESSION, as a logoff does, each waiting for the window's answer. Prints "sent <message>"
// before each message and, for the sent ones, "answered <message> <ok> <result>" after it
// (ok 0: no answer came, because the window's process ended while it handled the message).
// The window is the launcher's (class KavronaLauncherWindow), or the one of the class given as the
// second argument. Exit status 1 when none is found.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr wchar_t kWindowClassName[] = L"KavronaLauncherWindow";

void said(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void send(HWND window, UINT message, WPARAM wparam, const char* name) {
  std::printf("sent %s\n", name);
  std::fflush(stdout);
  DWORD_PTR result = 0;
  LRESULT ok = ::SendMessageTimeoutW(window, message, wparam, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000,
                                     &result);
  std::printf("answered %s %d %llu\n", name, ok != 0 ? 1 : 0,
              static_cast<unsigned long long>(result));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  wchar_t named[64] = L"";
  if (argc == 3) ::MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, named, 64);
  HWND window = ::FindWindowW(argc == 3 ? named : kWindowClassName, nullptr);
  if (window == nullptr) {
    said("no window");
    return 1;
  }
  if (std::strcmp(argv[1], "close") == 0) {
    said("sent WM_CLOSE");
    return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  if (std::strcmp(argv[1], "logoff") == 0) {
    send(window, WM_QUERYENDSESSION, 0, "WM_QUERYENDSESSION");
    send(window, WM_ENDSESSION, TRUE, "WM_ENDSESSION");
    return 0;
  }
  return 2;
}
