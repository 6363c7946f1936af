// A stand-in for a DLL that someone left in the launcher's folder under a system DLL's name. It
// exports nothing; when any process loads it, it appends its own path to the file that
// KV_PLANTED_MARKER names, so a test can tell that it was loaded.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[1024];
  DWORD length = ::GetEnvironmentVariableW(L"KV_PLANTED_MARKER", marker, 1024);
  if (length == 0 || length >= 1024) return TRUE;
  HANDLE file = ::CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  wchar_t path[1024];
  DWORD path_length = ::GetModuleFileNameW(self, path, 1023);
  path[path_length++] = L'\n';
  DWORD written = 0;
  ::WriteFile(file, path, path_length * sizeof(wchar_t), &written, nullptr);
  ::CloseHandle(file);
  return TRUE;
}
