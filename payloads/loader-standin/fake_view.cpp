// The "view" mode of the stand-in loader. Each fake object is a plain slot table (IUnknown's
// three slots, then the interface's own in ABI order) written here from the slot numbers alone,
// so a launcher whose declarations are out of order calls a wrong slot and is caught: every
// slot that the launcher has no business calling records "unexpected <object> slot <n>".
//
// Recorded lines, in the order the launcher causes them:
//   apartment single|none|multi           the COM apartment of the thread creating the environment
//   environment-handler ok|<fault>        reference counting and QueryInterface of the handler
//   window <x> <y> <w> <h> screen <w> <h> the parent window's outer rectangle and the screen
//   window-style overlapped=<y/n> visible=<y/n> icon=<y/n> small-icon=<y/n>
//   controller-handler ok|<fault>
//   dev-tools <0/1>, context-menus <0/1>  the settings put
//   bounds <l> <t> <r> <b> client|not-client   put_Bounds, compared with the parent's client area
//   parent-moved                          NotifyParentWindowPositionChanged
//   focus <reason>                        MoveFocus
//   navigate <url>
//   process-failed-handler ok|<fault>      add_ProcessFailed, with the handler's checks
//   process-failed-handler removed ok|wrong-token   remove_ProcessFailed
// In the "view-process-failed" mode, instead of the script below, after each planned failure's
// page load: "process-failed <kind>" as the view reports it, "reload" for Reload; once the plan
// is used up, "closing" 1 s after the next page load. A failure of a kind beyond the renderer's
// (3 and up) counts as a page load itself, since the page goes on.
// then, from the launcher's message loop after the navigation, a script that drives the window:
//   title <text>, min-track <w> <h>, shrunk <w> <h> (after asking for 300 x 200),
//   resized <w> <h> (after asking for 900 x 700), moving (just before the window is moved to
//   60, 50), reactivated (just before the window is activated again), closing (just before
//   WM_CLOSE is posted)
// and finally close (Controller::Close) and "<object> released" whenever a fake's count drops to 0.
// In the "view-open" mode nothing follows the navigation: the window waits to be closed from
// outside. In the early-close modes the fake itself records "closing" and posts WM_CLOSE to the
// window while the environment or the controller is being made, and completes that creation
// afterwards.
#include "fake_view.h"

#include <objbase.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace kv::loader_standin {
namespace {

using any_slot = void (*)();

struct fake_object {
  const any_slot* slots;
  const wchar_t* name;
  IID id;
  LONG references;
};

// The interface identifiers from the WebView2 ABI.
constexpr IID kEnvironmentHandlerId = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr IID kEnvironmentId = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
constexpr IID kControllerHandlerId = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr IID kControllerId = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
constexpr IID kWebViewId = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
constexpr IID kSettingsId = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
constexpr IID kProcessFailedHandlerId = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
constexpr IID kProcessFailedArgsId = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
constexpr IID kUnknownId = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Slot counts: up to the last slot listed in the ABI facts for each interface.
constexpr std::size_t kEnvironmentSlots = 8;
constexpr std::size_t kControllerSlots = 26;
constexpr std::size_t kWebViewSlots = 38;
constexpr std::size_t kSettingsSlots = 21;
constexpr std::size_t kProcessFailedArgsSlots = 4;
constexpr INT64 kProcessFailedToken = 7;

recorder record_line = nullptr;

void record(const std::wstring& line) {
  if (record_line != nullptr) record_line(line);
}

std::wstring number(long long value) {
  return std::to_wstring(value);
}
const wchar_t* yes_no(bool value) {
  return value ? L"y" : L"n";
}

// IUnknown of every fake.
HRESULT STDMETHODCALLTYPE query_interface(fake_object* self, REFIID id, void** out) {
  if (out == nullptr) return E_POINTER;
  if (id == kUnknownId || id == self->id) {
    *out = self;
    ++self->references;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE add_ref(fake_object* self) {
  return static_cast<ULONG>(++self->references);
}
ULONG STDMETHODCALLTYPE release(fake_object* self) {
  LONG left = --self->references;
  if (left == 0) record(std::wstring(self->name) + L" released");
  if (left < 0) record(std::wstring(self->name) + L" released too often");
  return static_cast<ULONG>(left < 0 ? 0 : left);
}

template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE unexpected(fake_object* self) {
  record(L"unexpected " + std::wstring(self->name) + L" slot " + number(Slot));
  return E_NOTIMPL;
}

template <typename Function>
any_slot slot(Function function) {
  return reinterpret_cast<any_slot>(function);
}

template <std::size_t Count, std::size_t... Slot>
std::array<any_slot, Count> unexpected_slots(std::index_sequence<Slot...>) {
  std::array<any_slot, Count> slots{slot(&unexpected<Slot>)...};
  slots[0] = slot(&query_interface);
  slots[1] = slot(&add_ref);
  slots[2] = slot(&release);
  return slots;
}
template <std::size_t Count>
std::array<any_slot, Count> unexpected_slots() {
  return unexpected_slots<Count>(std::make_index_sequence<Count>());
}

// The state of the one fake browser in this process.
struct fake_browser {
  std::array<any_slot, kEnvironmentSlots> environment_slots;
  std::array<any_slot, kControllerSlots> controller_slots;
  std::array<any_slot, kWebViewSlots> web_view_slots;
  std::array<any_slot, kSettingsSlots> settings_slots;
  std::array<any_slot, kProcessFailedArgsSlots> process_failed_args_slots;
  fake_object environment{nullptr, L"environment", kEnvironmentId, 0};
  fake_object controller{nullptr, L"controller", kControllerId, 0};
  fake_object web_view{nullptr, L"web-view", kWebViewId, 0};
  fake_object settings{nullptr, L"settings", kSettingsId, 0};
  fake_object process_failed_args{nullptr, L"process-failed-args", kProcessFailedArgsId, 0};
  IUnknown* process_failed_handler = nullptr;
  HWND parent = nullptr;
  IUnknown* pending_handler = nullptr;
  fake_object* pending_result = nullptr;
};
fake_browser* browser = nullptr;
bool controller_given = true;
early_close close_early = early_close::never;
bool failures_planned = false;
bool stays_open = false;
int failure_kind = 0;
int failures_left = 0;

// A handler's Invoke is its slot 3, for both kinds of completion handler.
using invoke_function = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, HRESULT, fake_object*);

std::wstring check_handler(IUnknown* handler, const IID& own_id) {
  void* out = nullptr;
  if (FAILED(handler->QueryInterface(kUnknownId, &out)) || out != handler) return L"no IUnknown";
  handler->Release();
  out = nullptr;
  if (FAILED(handler->QueryInterface(own_id, &out)) || out != handler) return L"no own IID";
  handler->Release();
  out = handler;
  if (handler->QueryInterface(kEnvironmentId, &out) != E_NOINTERFACE || out != nullptr) {
    return L"answers a foreign IID";
  }
  ULONG raised = handler->AddRef();
  ULONG lowered = handler->Release();
  if (raised < 2 || lowered != raised - 1) return L"bad reference count";
  return L"ok";
}

void CALLBACK complete_pending(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  IUnknown* handler = std::exchange(browser->pending_handler, nullptr);
  fake_object* result = std::exchange(browser->pending_result, nullptr);
  if (handler == nullptr) return;
  auto invoke = reinterpret_cast<invoke_function>((*reinterpret_cast<any_slot**>(handler))[3]);
  invoke(handler, S_OK, result);
  handler->Release();
}

// Completes `handler` with `result` from the caller's message loop, as the real loader does.
HRESULT complete_later(IUnknown* handler, fake_object* result) {
  if (browser->pending_handler != nullptr) return E_UNEXPECTED;
  if (::SetTimer(nullptr, 0, 10, complete_pending) == 0) return E_FAIL;
  handler->AddRef();
  browser->pending_handler = handler;
  browser->pending_result = result;
  return S_OK;
}

std::wstring apartment() {
  HRESULT entered = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (entered == RPC_E_CHANGED_MODE) return L"multi";
  ::CoUninitialize();
  return entered == S_FALSE ? L"single" : L"none";
}

// Environment slot 3.
HRESULT STDMETHODCALLTYPE create_controller(fake_object*, HWND parent, IUnknown* handler) {
  if (handler == nullptr || parent == nullptr) return E_POINTER;
  browser->parent = parent;
  RECT outer{};
  ::GetWindowRect(parent, &outer);
  record(L"window " + number(outer.left) + L" " + number(outer.top) + L" " +
         number(outer.right - outer.left) + L" " + number(outer.bottom - outer.top) + L" screen " +
         number(::GetSystemMetrics(SM_CXSCREEN)) + L" " + number(::GetSystemMetrics(SM_CYSCREEN)));
  LONG_PTR style = ::GetWindowLongPtrW(parent, GWL_STYLE);
  record(std::wstring(L"window-style overlapped=") +
         yes_no((style & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW) + L" visible=" +
         yes_no(::IsWindowVisible(parent) != FALSE) + L" icon=" +
         yes_no(::GetClassLongPtrW(parent, GCLP_HICON) != 0) + L" small-icon=" +
         yes_no(::GetClassLongPtrW(parent, GCLP_HICONSM) != 0));
  record(L"controller-handler " + check_handler(handler, kControllerHandlerId));
  if (close_early == early_close::during_controller) {
    record(L"closing");
    ::PostMessageW(parent, WM_CLOSE, 0, 0);
  }
  return complete_later(handler, controller_given ? &browser->controller : nullptr);
}

// Controller slots 6, 12, 23, 24, 25.
HRESULT STDMETHODCALLTYPE put_bounds(fake_object*, RECT bounds) {
  RECT client{};
  ::GetClientRect(browser->parent, &client);
  bool fills = ::EqualRect(&bounds, &client) != FALSE;
  record(L"bounds " + number(bounds.left) + L" " + number(bounds.top) + L" " +
         number(bounds.right) + L" " + number(bounds.bottom) +
         (fills ? L" client" : L" not-client"));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE move_focus(fake_object*, INT32 reason) {
  record(L"focus " + number(reason));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE parent_moved(fake_object*) {
  record(L"parent-moved");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE close(fake_object*) {
  record(L"close");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE get_web_view(fake_object*, fake_object** web_view) {
  if (web_view == nullptr) return E_POINTER;
  add_ref(&browser->web_view);
  *web_view = &browser->web_view;
  return S_OK;
}

// Web view slots 3 and 5.
HRESULT STDMETHODCALLTYPE get_settings(fake_object*, fake_object** settings) {
  if (settings == nullptr) return E_POINTER;
  add_ref(&browser->settings);
  *settings = &browser->settings;
  return S_OK;
}

std::wstring window_size(HWND window) {
  RECT outer{};
  ::GetWindowRect(window, &outer);
  return number(outer.right - outer.left) + L" " + number(outer.bottom - outer.top);
}

void resize(HWND window, int width, int height) {
  ::SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
}

// Drives the launcher's window from its message loop once it has navigated, then closes it.
void CALLBACK drive_window(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  HWND parent = browser->parent;
  wchar_t title[256] = L"";
  ::GetWindowTextW(parent, title, 256);
  record(std::wstring(L"title ") + title);

  MINMAXINFO limits{};
  ::SendMessageW(parent, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  record(L"min-track " + number(limits.ptMinTrackSize.x) + L" " + number(limits.ptMinTrackSize.y));
  resize(parent, 300, 200);
  record(L"shrunk " + window_size(parent));
  resize(parent, 900, 700);
  record(L"resized " + window_size(parent));
  record(L"moving");
  ::SetWindowPos(parent, nullptr, 60, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);

  HWND other = ::CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                 nullptr, nullptr, nullptr, nullptr);
  if (other != nullptr) ::SetActiveWindow(other);
  record(L"reactivated");
  ::SetActiveWindow(parent);
  if (other != nullptr) ::DestroyWindow(other);

  record(L"closing");
  ::PostMessageW(parent, WM_CLOSE, 0, 0);
}

// Process-failed args slot 3.
HRESULT STDMETHODCALLTYPE get_process_failed_kind(fake_object*, INT32* kind) {
  if (kind == nullptr) return E_POINTER;
  *kind = failure_kind;
  return S_OK;
}

using process_failed_invoke = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, fake_object*, fake_object*);

HRESULT page_loaded();

void CALLBACK report_failure(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  IUnknown* handler = browser->process_failed_handler;
  record(L"process-failed " + number(failure_kind));
  if (handler == nullptr) return;
  handler->AddRef();
  auto invoke =
      reinterpret_cast<process_failed_invoke>((*reinterpret_cast<any_slot**>(handler))[3]);
  add_ref(&browser->process_failed_args);
  invoke(handler, &browser->web_view, &browser->process_failed_args);
  release(&browser->process_failed_args);
  handler->Release();
  // The browser brings the other processes back by itself, and the page goes on.
  if (failure_kind > 2) page_loaded();
}

void CALLBACK close_window(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  record(L"closing");
  ::PostMessageW(browser->parent, WM_CLOSE, 0, 0);
}

// After a navigation or a reload: the script, or in the process-failed mode the next failure.
HRESULT page_loaded() {
  if (stays_open) return S_OK;
  TIMERPROC next = drive_window;
  UINT delay = 1500;
  if (failures_planned) {
    next = failures_left > 0 ? report_failure : close_window;
    delay = failures_left > 0 ? 300 : 1000;
    if (failures_left > 0) --failures_left;
  }
  return ::SetTimer(nullptr, 0, delay, next) != 0 ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE navigate(fake_object*, LPCWSTR url) {
  record(std::wstring(L"navigate ") + (url != nullptr ? url : L"(null)"));
  return page_loaded();
}

// Web view slots 25, 26 and 31.
HRESULT STDMETHODCALLTYPE add_process_failed(fake_object*, IUnknown* handler, INT64* token) {
  if (handler == nullptr || token == nullptr) return E_POINTER;
  record(L"process-failed-handler " + check_handler(handler, kProcessFailedHandlerId));
  if (browser->process_failed_handler != nullptr) record(L"process-failed-handler twice");
  handler->AddRef();
  browser->process_failed_handler = handler;
  *token = kProcessFailedToken;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE remove_process_failed(fake_object*, INT64 token) {
  record(std::wstring(L"process-failed-handler removed ") +
         (token == kProcessFailedToken ? L"ok" : L"wrong-token"));
  if (IUnknown* handler = std::exchange(browser->process_failed_handler, nullptr)) {
    handler->Release();
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE reload(fake_object*) {
  record(L"reload");
  return page_loaded();
}

// Settings slots 12 and 14.
HRESULT STDMETHODCALLTYPE put_dev_tools(fake_object*, BOOL enabled) {
  record(L"dev-tools " + number(enabled));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE put_context_menus(fake_object*, BOOL enabled) {
  record(L"context-menus " + number(enabled));
  return S_OK;
}

fake_browser* make_browser() {
  auto* made = new fake_browser();
  made->environment_slots = unexpected_slots<kEnvironmentSlots>();
  made->environment_slots[3] = slot(&create_controller);
  made->controller_slots = unexpected_slots<kControllerSlots>();
  made->controller_slots[6] = slot(&put_bounds);
  made->controller_slots[12] = slot(&move_focus);
  made->controller_slots[23] = slot(&parent_moved);
  made->controller_slots[24] = slot(&close);
  made->controller_slots[25] = slot(&get_web_view);
  made->web_view_slots = unexpected_slots<kWebViewSlots>();
  made->web_view_slots[3] = slot(&get_settings);
  made->web_view_slots[5] = slot(&navigate);
  made->web_view_slots[25] = slot(&add_process_failed);
  made->web_view_slots[26] = slot(&remove_process_failed);
  made->web_view_slots[31] = slot(&reload);
  made->process_failed_args_slots = unexpected_slots<kProcessFailedArgsSlots>();
  made->process_failed_args_slots[3] = slot(&get_process_failed_kind);
  made->process_failed_args.slots = made->process_failed_args_slots.data();
  made->settings_slots = unexpected_slots<kSettingsSlots>();
  made->settings_slots[12] = slot(&put_dev_tools);
  made->settings_slots[14] = slot(&put_context_menus);
  made->environment.slots = made->environment_slots.data();
  made->controller.slots = made->controller_slots.data();
  made->web_view.slots = made->web_view_slots.data();
  made->settings.slots = made->settings_slots.data();
  return made;
}

}  // namespace

BOOL CALLBACK post_close(HWND window, LPARAM) {
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

void keep_window_open() {
  stays_open = true;
}

void plan_process_failures(int kind, int count) {
  failures_planned = true;
  failure_kind = kind;
  failures_left = count;
}

HRESULT create_fake_environment(IUnknown* handler, bool give_controller, early_close close,
                                recorder record_function) {
  record_line = record_function;
  controller_given = give_controller;
  close_early = close;
  if (handler == nullptr) return E_POINTER;
  // One browser per process, never freed: the launcher may release its objects at any time.
  if (browser == nullptr) browser = make_browser();
  record(L"apartment " + apartment());
  record(L"environment-handler " + check_handler(handler, kEnvironmentHandlerId));
  if (close == early_close::during_environment) {
    // The launcher's window is this thread's one top-level window.
    record(L"closing");
    ::EnumThreadWindows(::GetCurrentThreadId(), post_close, 0);
  }
  return complete_later(handler, &browser->environment);
}

}  // namespace kv::loader_standin
