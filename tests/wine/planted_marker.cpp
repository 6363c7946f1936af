// A stand-in for a DLL that someone left in the launcher's folder under a system DLL's name. It
// exports nothing; when any process loads it, it appends one line to the file that
// KV_PLANTED_MARKER names, so that a test can tell that it was loaded and who asked for it:
//   <its own path>\tstatic|dynamic\t<module>\t<module>...
// "static" when the loader mapped it to resolve some module's imports (DllMain's third argument
// is then not null), "dynamic" for a LoadLibrary call; then the modules of the calling frames
// above the loader (ntdll, kernelbase, kernel32 left out, repeats folded), innermost first, so
// that for a dynamic load the first one is the module whose code asked for it.
#include <windows.h>

#include <cwchar>
#include <initializer_list>

namespace {

bool is_loader(const wchar_t* name) {
  for (const wchar_t* loader : {L"ntdll.dll", L"kernelbase.dll", L"kernel32.dll"}) {
    if (::lstrcmpiW(name, loader) == 0) return true;
  }
  return false;
}

const wchar_t* base_name(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* c = path; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/') name = c + 1;
  }
  return name;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[1024];
  DWORD length = ::GetEnvironmentVariableW(L"KV_PLANTED_MARKER", marker, 1024);
  if (length == 0 || length >= 1024) return TRUE;

  static wchar_t line[8192];
  DWORD used = ::GetModuleFileNameW(self, line, 1023);
  for (const wchar_t* c = reserved != nullptr ? L"\tstatic" : L"\tdynamic"; *c != L'\0'; ++c) {
    line[used++] = *c;
  }
  void* frames[62];
  USHORT count = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  HMODULE previous = self;
  for (USHORT i = 0; i < count && used < 7000; ++i) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module) ||
        module == previous || ::GetModuleFileNameW(module, path, MAX_PATH) == 0) {
      continue;
    }
    previous = module;
    const wchar_t* name = base_name(path);
    if (is_loader(name)) continue;
    line[used++] = L'\t';
    for (const wchar_t* c = name; *c != L'\0' && used < 7900; ++c) line[used++] = *c;
  }
  line[used++] = L'\n';

  HANDLE file = ::CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  DWORD written = 0;
  ::WriteFile(file, line, used * sizeof(wchar_t), &written, nullptr);
  ::CloseHandle(file);
  return TRUE;
}
