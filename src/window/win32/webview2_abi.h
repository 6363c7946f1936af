// The few WebView2 COM interfaces the window shell calls, declared by us from the published ABI
// (interface identifiers and vtable slot order), and the loader's two exports. Each interface
// derives from IUnknown alone, has no data members and no virtual destructor, so its vtable is
// exactly IUnknown's three slots followed by the methods below in order. Every slot up to the
// last one we call is declared; slots we never call carry no parameters, since only their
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

// COREWEBVIEW2_MOVE_FOCUS_REASON, a 32-bit enumeration.
inline constexpr INT32 kMoveFocusProgrammatic = 0;

// GCC warns about polymorphic classes without a virtual destructor (IUnknown has none). A COM
// interface must not get one, which would add slots: its objects are destroyed by Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2Settings;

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
