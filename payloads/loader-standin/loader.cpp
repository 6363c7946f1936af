// A stand-in of WebView2Loader.dll with the same two entry points, for testing the launcher on a
// machine without a WebView2 runtime. The environment variable KV_STANDIN_LOADER chooses what it
// does:
//
//   (unset, empty) or no-runtime  the version query fails with 0x80070002, which is
//                                 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
//   empty-version                 the version query succeeds with an empty text
//   fail-environment              a runtime is reported; environment creation is accepted and then
//                                 completes with E_FAIL and no environment, from the message loop
//   fail-environment-now          a runtime is reported; environment creation fails at once
//   view                          a runtime is reported; environment creation completes with a fake
//                                 browser that records the launcher's calls (fake_view.cpp)
//   view-no-controller            the same, but controller creation completes with no controller
//   view-open                     "view", but after the navigation the fake does nothing more: the
//                                 window stays open until it is closed from outside
//   view-close-in-environment     "view", but the window is closed (WM_CLOSE) while the environment
//                                 is being made, as by a user
//   view-close-in-controller      the same while the controller is being made
//   view-process-failed           "view", but the view reports failed processes as
//                                 KV_STANDIN_PROCESS_FAILED says: "<kind> <count>", the kind's
//                                 COREWEBVIEW2_PROCESS_FAILED_KIND number and how many page loads
//                                 in a row it follows
//
// A reported runtime's version is 120.0.2210.91, or what KV_STANDIN_RUNTIME_VERSION says.
//
// When KV_STANDIN_LOADER_RECORD names a file, every call appends one UTF-8 line to it:
// "version" or "environment browser=<folder or null> user-data=<folder> options=<null or set>".
#include <windows.h>

#include <objbase.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "fake_view.h"

namespace {

constexpr HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr wchar_t kVersion[] = L"120.0.2210.91";

// The completion handler as a C-style COM object: IUnknown's three slots, then Invoke.
struct completed_handler;
struct completed_handler_slots {
  HRESULT(STDMETHODCALLTYPE* query_interface)(completed_handler*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* add_ref)(completed_handler*);
  ULONG(STDMETHODCALLTYPE* release)(completed_handler*);
  HRESULT(STDMETHODCALLTYPE* invoke)(completed_handler*, HRESULT, IUnknown*);
};
struct completed_handler {
  const completed_handler_slots* slots;
};

completed_handler* pending_handler = nullptr;

std::wstring variable(const wchar_t* name) {
  wchar_t value[512];
  DWORD length = ::GetEnvironmentVariableW(name, value, 512);
  return length > 0 && length < 512 ? std::wstring(value, length) : std::wstring();
}

void record(const std::wstring& line) {
  std::wstring path = variable(L"KV_STANDIN_LOADER_RECORD");
  if (path.empty()) return;
  std::wstring text = line + L"\n";
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  ::CloseHandle(file);
}

// Runs from the caller's message loop, as the real loader's completion does.
void CALLBACK complete_with_failure(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  completed_handler* handler = pending_handler;
  pending_handler = nullptr;
  if (handler == nullptr) return;
  handler->slots->invoke(handler, E_FAIL, nullptr);
  handler->slots->release(handler);
}

}  // namespace

extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                               LPWSTR* version) {
  record(L"version");
  if (version == nullptr) return E_POINTER;
  *version = nullptr;
  std::wstring mode = variable(L"KV_STANDIN_LOADER");
  if (mode.empty() || mode == L"no-runtime") return kNoRuntime;
  std::wstring asked = variable(L"KV_STANDIN_RUNTIME_VERSION");
  const wchar_t* text = mode == L"empty-version" ? L"" : asked.empty() ? kVersion : asked.c_str();
  std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  *version = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (*version == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*version, text, bytes);
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder,
                                                                           PCWSTR user_data_folder,
                                                                           IUnknown* options,
                                                                           IUnknown* handler) {
  record(std::wstring(L"environment browser=") + (browser_folder ? browser_folder : L"null") +
         L" user-data=" + (user_data_folder ? user_data_folder : L"null") + L" options=" +
         (options ? L"set" : L"null"));
  if (handler == nullptr) return E_POINTER;
  std::wstring mode = variable(L"KV_STANDIN_LOADER");
  using kv::loader_standin::early_close;
  if (mode == L"view-open") {
    kv::loader_standin::keep_window_open();
    return kv::loader_standin::create_fake_environment(handler, true, early_close::never, record);
  }
  if (mode == L"view" || mode == L"view-no-controller") {
    return kv::loader_standin::create_fake_environment(handler, mode == L"view", early_close::never,
                                                       record);
  }
  if (mode == L"view-process-failed") {
    // Planned at the first creation only: the launcher makes the environment again after a
    // browser process failure, and the plan goes on from where it was.
    static bool planned = false;
    int kind = 0;
    int count = 0;
    if (!planned && std::swscanf(variable(L"KV_STANDIN_PROCESS_FAILED").c_str(), L"%d %d", &kind,
                                 &count) == 2) {
      kv::loader_standin::plan_process_failures(kind, count);
    }
    planned = true;
    return kv::loader_standin::create_fake_environment(handler, true, early_close::never, record);
  }
  if (mode == L"view-close-in-environment" || mode == L"view-close-in-controller") {
    early_close close = mode == L"view-close-in-environment" ? early_close::during_environment
                                                             : early_close::during_controller;
    return kv::loader_standin::create_fake_environment(handler, true, close, record);
  }
  if (mode != L"fail-environment" || pending_handler != nullptr) return kNoRuntime;
  auto* completed = reinterpret_cast<completed_handler*>(handler);
  if (::SetTimer(nullptr, 0, 0, complete_with_failure) == 0) return E_FAIL;
  completed->slots->add_ref(completed);
  pending_handler = completed;
  return S_OK;
}
