// The few WebView2 COM interfaces the window shell calls or implements, declared by us from the
// published ABI (interface identifiers and vtable slot order), and the loader's two exports. Each
// interface derives from IUnknown alone, has no data members and no virtual destructor, so its
// vtable is exactly IUnknown's three slots followed by the methods below in order. Every slot up to
// the last one we call is declared; slots we never call carry no parameters, since only their
// position matters. (NotifyParentWindowPositionChanged, which we call, has none in the ABI
// either.)
#pragma once

#include <windows.h>

#include <unknwn.h>

namespace kv::window::webview2 {

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
inline constexpr IID kEnvironmentCompletedHandlerId = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {b96d755e-0319-4e92-a296-23436f46a1fc}
inline constexpr IID kEnvironmentId = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
inline constexpr IID kControllerCompletedHandlerId = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// {4d00c0d1-9434-4eb6-8078-8697a560334f}
inline constexpr IID kControllerId = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// {76eceacb-0462-4d94-ac83-423a6793775e}
inline constexpr IID kWebViewId = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// {e562e4f0-d7fa-43ac-8d71-c05150499f00}
inline constexpr IID kSettingsId = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};

// {79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1}
inline constexpr IID kProcessFailedHandlerId = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
// {8155a9a4-1474-4a86-8cae-151b0fa6b8ca}
inline constexpr IID kProcessFailedArgsId = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};

// COREWEBVIEW2_MOVE_FOCUS_REASON, a 32-bit enumeration.
inline constexpr INT32 kMoveFocusProgrammatic = 0;

// COREWEBVIEW2_PROCESS_FAILED_KIND, a 32-bit enumeration.
enum process_failed_kind : INT32 {
  kBrowserProcessExited = 0,
  kRenderProcessExited = 1,
  kRenderProcessUnresponsive = 2,
  kFrameRenderProcessExited = 3,
  kUtilityProcessExited = 4,
  kSandboxHelperProcessExited = 5,
  kGpuProcessExited = 6,
  kPpapiPluginProcessExited = 7,
  kPpapiBrokerProcessExited = 8,
  kUnknownProcessExited = 9,
};

// EventRegistrationToken.
struct event_token {
  INT64 value;
};

// GCC warns about polymorphic classes without a virtual destructor (IUnknown has none). A COM
// interface must not get one, which would add slots: its objects are destroyed by Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2Settings;
struct ICoreWebView2ProcessFailedEventArgs;

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(INT32* kind) = 0;  // 3
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code,
                                           ICoreWebView2Environment* environment) = 0;  // 3
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code,
                                           ICoreWebView2Controller* controller) = 0;  // 3
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
};

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;                 // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                    // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                     // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor() = 0;                            // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor() = 0;                            // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged() = 0;                     // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged() = 0;                  // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor() = 0;                    // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(INT32 reason) = 0;                     // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested() = 0;                    // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested() = 0;                 // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus() = 0;                              // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus() = 0;                           // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus() = 0;                             // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus() = 0;                          // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed() = 0;                 // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed() = 0;              // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow() = 0;                          // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow() = 0;                          // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;         // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                     // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;  // 25
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source() = 0;                                    // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                           // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString() = 0;                              // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting() = 0;                        // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting() = 0;                     // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading() = 0;                            // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading() = 0;                         // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged() = 0;                             // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged() = 0;                          // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged() = 0;                            // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged() = 0;                         // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted() = 0;                       // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted() = 0;                    // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting() = 0;                   // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting() = 0;                // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted() = 0;                  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted() = 0;               // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening() = 0;                       // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening() = 0;                    // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested() = 0;                       // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested() = 0;                    // 24
  virtual HRESULT STDMETHODCALLTYPE
  add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, event_token* token) = 0;  // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(event_token token) = 0;               // 26
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated() = 0;                 // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated() = 0;              // 28
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript() = 0;                                       // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview() = 0;                                      // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                              // 31
};

struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled() = 0;                        // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled() = 0;                        // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled() = 0;                    // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled() = 0;                    // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled() = 0;         // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled() = 0;         // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled() = 0;                     // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled() = 0;                     // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;        // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;         // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* on) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) = 0;   // 14
};

#pragma GCC diagnostic pop

// The loader's exports (undecorated names, __stdcall).
using create_environment_function =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browser_executable_folder, PCWSTR user_data_folder,
                             ICoreWebView2EnvironmentOptions* environment_options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using browser_version_function = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_executable_folder,
                                                          LPWSTR* version);
inline constexpr char kCreateEnvironmentExport[] = "CreateCoreWebView2EnvironmentWithOptions";
inline constexpr char kBrowserVersionExport[] = "GetAvailableCoreWebView2BrowserVersionString";

}  // namespace kv::window::webview2
