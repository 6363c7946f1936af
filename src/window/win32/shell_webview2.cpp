// The window shell on Windows: a standard overlapped window filled by a WebView2 browser view,
// created through the placed WebView2Loader.dll. The main thread is a single-threaded COM
// apartment; the loader's completion handlers run on it from the messages pumped here.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/library.h"
#include "platform/log.h"
#include "platform/win32/wide.h"
#include "window/shell.h"
#include "window/view_recovery.h"
#include "window/win32/webview2_abi.h"

namespace kv::window {

const char kLoaderFileName[] = "WebView2Loader.dll";

namespace {

namespace wv = webview2;

constexpr wchar_t kWindowClassName[] = L"KavronaLauncherWindow";
constexpr int kIconResource = 1;

struct com_release {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename Interface>
using com_ptr = std::unique_ptr<Interface, com_release>;

// The project's UTF-8 as UTF-16; empty for text that is not UTF-8.
std::wstring wide(const std::string& text) {
  return platform::to_wide(text).value_or(L"");
}

// One COM object of ours implementing `Interface` (whose id is `kInterfaceId`) for the browser
// view, reference counted since the view may hold it longer than we do. Like the interfaces, it
// has no virtual destructor: only Release deletes it, as the `Self` it is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Self, typename Interface, const IID& kInterfaceId>
class com_object : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (id == __uuidof(IUnknown) || id == kInterfaceId) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&references_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete static_cast<Self*>(this);
    return static_cast<ULONG>(left);
  }

 protected:
  com_object() = default;
  ~com_object() = default;

 private:
  LONG references_ = 1;
};

// A completion handler for one asynchronous creation: it keeps the first result it is given.
template <typename Interface, typename Result, const IID& kInterfaceId>
class completion_handler final
    : public com_object<completion_handler<Interface, Result, kInterfaceId>, Interface,
                        kInterfaceId> {
 public:
  static completion_handler* make() { return new completion_handler(); }

  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, Result* result) override {
    if (finished_) return S_OK;
    finished_ = true;
    error_code_ = error_code;
    if (result != nullptr) {
      result->AddRef();
      result_.reset(result);
    }
    return S_OK;
  }

  bool finished() const { return finished_; }
  // The created object, or nullptr when creation failed in any way.
  com_ptr<Result> take_result() {
    if (FAILED(error_code_)) return nullptr;
    return std::move(result_);
  }

 private:
  friend class com_object<completion_handler, Interface, kInterfaceId>;
  completion_handler() = default;
  ~completion_handler() = default;

  bool finished_ = false;
  HRESULT error_code_ = E_FAIL;
  com_ptr<Result> result_;
};
#pragma GCC diagnostic pop

// The name of a failed process's kind in the log.
const char* kind_name(INT32 kind) {
  switch (kind) {
    case wv::kBrowserProcessExited:
      return "browser process exited";
    case wv::kRenderProcessExited:
      return "render process exited";
    case wv::kRenderProcessUnresponsive:
      return "render process unresponsive";
    case wv::kFrameRenderProcessExited:
      return "frame render process exited";
    case wv::kUtilityProcessExited:
      return "utility process exited";
    case wv::kSandboxHelperProcessExited:
      return "sandbox helper process exited";
    case wv::kGpuProcessExited:
      return "GPU process exited";
    case wv::kPpapiPluginProcessExited:
      return "plug-in process exited";
    case wv::kPpapiBrokerProcessExited:
      return "plug-in broker process exited";
    default:
      return "unknown process exited";
  }
}

// Posted to the window when the browser process has gone, and when the view is given up: the view
// is made again or closed from the message loop, not from inside the event, whose sender is part
// of what is torn down.
constexpr UINT kRemakeView = WM_APP + 1;
constexpr UINT kLoseView = WM_APP + 2;

// The view's ProcessFailed handler: it passes the failure's kind to the window procedure's
// owner through `on_failure` for as long as the shell keeps it attached.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class process_failed_handler final
    : public com_object<process_failed_handler, wv::ICoreWebView2ProcessFailedEventHandler,
                        wv::kProcessFailedHandlerId> {
 public:
  using callback = void (*)(void* owner, INT32 kind);
  static process_failed_handler* make(callback on_failure, void* owner) {
    return new process_failed_handler(on_failure, owner);
  }

  HRESULT STDMETHODCALLTYPE Invoke(wv::ICoreWebView2*,
                                   wv::ICoreWebView2ProcessFailedEventArgs* args) override {
    INT32 kind = wv::kUnknownProcessExited;
    if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) {
      kind = wv::kUnknownProcessExited;
    }
    if (owner_ != nullptr) on_failure_(owner_, kind);
    return S_OK;
  }

  // The view may hold the handler past the shell's life.
  void detach() { owner_ = nullptr; }

 private:
  process_failed_handler(callback on_failure, void* owner)
      : on_failure_(on_failure), owner_(owner) {}
  friend class com_object<process_failed_handler, wv::ICoreWebView2ProcessFailedEventHandler,
                          wv::kProcessFailedHandlerId>;
  ~process_failed_handler() = default;

  callback on_failure_;
  void* owner_;
};
#pragma GCC diagnostic pop

using environment_handler =
    completion_handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                       wv::ICoreWebView2Environment, wv::kEnvironmentCompletedHandlerId>;
using controller_handler =
    completion_handler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                       wv::ICoreWebView2Controller, wv::kControllerCompletedHandlerId>;

class webview2_shell : public window_shell {
 public:
  ~webview2_shell() override { destroy_window(); }

  // The loader by its full path (platform::load_library never searches, and what the loader
  // imports comes from its own directory or System32 only).
  bool bind(const std::string& loader_path) override {
    std::optional<platform::library_handle> library = platform::load_library(loader_path);
    if (!library) return false;
    auto create = reinterpret_cast<wv::create_environment_function>(
        platform::find_function(*library, wv::kCreateEnvironmentExport));
    auto version = reinterpret_cast<wv::browser_version_function>(
        platform::find_function(*library, wv::kBrowserVersionExport));
    if (create == nullptr || version == nullptr) return false;
    create_environment_ = create;
    browser_version_ = version;
    return true;
  }

  std::string runtime_version() override {
    if (browser_version_ == nullptr) return {};
    LPWSTR version = nullptr;
    HRESULT result = browser_version_(nullptr, &version);
    std::string text;
    if (SUCCEEDED(result) && version != nullptr && *version != L'\0')
      text = platform::to_utf8(version);
    if (version != nullptr) CoTaskMemFree(version);
    return text;
  }

  void set_dpi_aware() override { SetProcessDPIAware(); }

  screen_size primary_screen() override {
    // GetSystemMetrics gives 0 for what it cannot tell.
    return {static_cast<unsigned>(std::max(GetSystemMetrics(SM_CXSCREEN), 0)),
            static_cast<unsigned>(std::max(GetSystemMetrics(SM_CYSCREEN), 0))};
  }

  // A window that the user closes while its view is still being made is no failure: creation
  // then reports success, and the window is already gone, so run() returns at once and the
  // caller ends as after any close.
  bool create(const window_options& options) override {
    if (create_environment_ == nullptr || window_ != nullptr) return false;
    options_ = options;
    if (!open_window(options)) return false;
    view_result made = open_view(options);
    if (made == view_result::window_closed) {
      close_view();
      return true;
    }
    if (made == view_result::failed) {
      destroy_window();
      return false;
    }
    created_ = true;
    return true;
  }

  void set_min_size(int width, int height) override {
    min_width_ = width;
    min_height_ = height;
  }

  void set_title(const std::string& title) override {
    if (window_ != nullptr) SetWindowTextW(window_, wide(title).c_str());
  }

  void navigate(const std::string& url) override {
    url_ = url;
    if (web_view_ != nullptr) web_view_->Navigate(wide(url).c_str());
  }

  run_end run() override {
    if (!created_ || window_ == nullptr) return run_end::closed;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return view_lost_ ? run_end::view_lost : run_end::closed;
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* creation = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* shell = reinterpret_cast<webview2_shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (shell == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return shell->handle(window, message, wparam, lparam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_SIZE:
        fit_view();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        // The view places its own pop-ups (script dialogs, menus) and tells accessibility tools
        // where it is from the parent's position, which it learns only from this call.
        if (controller_ != nullptr) controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_ACTIVATE: {
        // The default handling focuses the window itself; the view takes it over afterwards.
        LRESULT handled = DefWindowProcW(window, message, wparam, lparam);
        if (LOWORD(wparam) != WA_INACTIVE) focus_view();
        return handled;
      }
      case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        if (min_width_ > 0 && min_height_ > 0) limits->ptMinTrackSize = {min_width_, min_height_};
        return 0;
      }
      case kRemakeView:
        remake_view();
        return 0;
      case kLoseView:
        give_up();
        return 0;
      case WM_CLOSE:
        DestroyWindow(window);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wparam != FALSE) end_session(window);
        return 0;
      case WM_DESTROY:
        close_view();
        // A window torn down during a failed creation must not leave a quit message behind: it
        // would end the alert's message box at once.
        if (created_) PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        window_ = nullptr;
        break;
      default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  bool open_window(const window_options& options) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!register_class(instance)) return false;
    int left = CW_USEDEFAULT;
    int top = CW_USEDEFAULT;
    if (options.centred) {
      left = (GetSystemMetrics(SM_CXSCREEN) - options.width) / 2;
      top = (GetSystemMetrics(SM_CYSCREEN) - options.height) / 2;
    }
    HWND window =
        CreateWindowExW(0, kWindowClassName, wide(options.title).c_str(), WS_OVERLAPPEDWINDOW, left,
                        top, options.width, options.height, nullptr, nullptr, instance, this);
    if (window == nullptr) return false;
    window_ = window;
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    return true;
  }

  static bool register_class(HINSTANCE instance) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(instance, kWindowClassName, &existing)) return true;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                   GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    window_class.hIconSm = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.lpszClassName = kWindowClassName;
    return RegisterClassExW(&window_class) != 0;
  }

  enum class view_result { made, failed, window_closed };

  view_result open_view(const window_options& options) {
    std::wstring profile = wide(options.user_data_folder);
    if (profile.empty()) return view_result::failed;

    com_ptr<environment_handler> environment_done(environment_handler::make());
    if (FAILED(create_environment_(nullptr, profile.c_str(), nullptr, environment_done.get()))) {
      return view_result::failed;
    }
    if (view_result waited = pump_until(*environment_done); waited != view_result::made) {
      return waited;
    }
    environment_ = environment_done->take_result();
    if (environment_ == nullptr) return view_result::failed;

    com_ptr<controller_handler> controller_done(controller_handler::make());
    if (FAILED(environment_->CreateCoreWebView2Controller(window_, controller_done.get()))) {
      return view_result::failed;
    }
    if (view_result waited = pump_until(*controller_done); waited != view_result::made) {
      return waited;
    }
    controller_ = controller_done->take_result();
    if (controller_ == nullptr) return view_result::failed;

    wv::ICoreWebView2* web_view = nullptr;
    if (FAILED(controller_->get_CoreWebView2(&web_view)) || web_view == nullptr) {
      return view_result::failed;
    }
    web_view_.reset(web_view);
    wv::ICoreWebView2Settings* raw_settings = nullptr;
    if (FAILED(web_view_->get_Settings(&raw_settings)) || raw_settings == nullptr) {
      return view_result::failed;
    }
    com_ptr<wv::ICoreWebView2Settings> settings(raw_settings);
    BOOL developer = options.developer_mode ? TRUE : FALSE;
    if (FAILED(settings->put_AreDevToolsEnabled(developer)) ||
        FAILED(settings->put_AreDefaultContextMenusEnabled(developer))) {
      return view_result::failed;
    }
    com_ptr<process_failed_handler> failed(process_failed_handler::make(&on_process_failed, this));
    if (FAILED(web_view_->add_ProcessFailed(failed.get(), &process_failed_token_))) {
      return view_result::failed;
    }
    process_failed_ = std::move(failed);

    fit_view();
    // The window was activated before the view existed.
    if (GetActiveWindow() == window_) focus_view();
    return view_result::made;
  }

  // Dispatches this thread's messages until `handler` has been invoked: `made` then, whatever
  // the handler was given. `window_closed` when the user closed the window first, `failed` when
  // the message loop ended.
  template <typename Handler>
  view_result pump_until(const Handler& handler) {
    MSG message;
    while (!handler.finished()) {
      if (window_ == nullptr) return view_result::window_closed;
      BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0 || got == -1) return view_result::failed;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return window_ != nullptr ? view_result::made : view_result::window_closed;
  }

  void fit_view() {
    if (controller_ == nullptr || window_ == nullptr) return;
    RECT client{};
    if (GetClientRect(window_, &client)) controller_->put_Bounds(client);
  }

  void focus_view() {
    if (options_.auto_focus && controller_ != nullptr)
      controller_->MoveFocus(wv::kMoveFocusProgrammatic);
  }

  // What the SDK's guidance asks for each kind: a renderer that exited or hangs is reloaded
  // (the view made again if that fails); after the browser process every view of the environment
  // is gone, so environment, controller and view are made again and sent to the interface page;
  // the other processes come back by themselves. A recovery beyond the budget closes the window.
  static void on_process_failed(void* owner, INT32 kind) {
    static_cast<webview2_shell*>(owner)->process_failed(kind);
  }

  void process_failed(INT32 kind) {
    log::warning(std::string("browser view: ") + kind_name(kind) + " (kind " +
                 std::to_string(kind) + ")");
    bool renderer = kind == wv::kRenderProcessExited || kind == wv::kRenderProcessUnresponsive;
    if (kind != wv::kBrowserProcessExited && !renderer) return;
    if (!recoveries_.spend(view_recovery_budget::clock::now())) {
      if (window_ != nullptr) PostMessageW(window_, kLoseView, 0, 0);
      return;
    }
    if (renderer && web_view_ != nullptr && SUCCEEDED(web_view_->Reload())) {
      log::info("browser view: page reloaded");
      return;
    }
    if (window_ != nullptr) PostMessageW(window_, kRemakeView, 0, 0);
  }

  void remake_view() {
    close_view();
    if (open_view(options_) != view_result::made) {
      if (window_ != nullptr) give_up();
      return;
    }
    log::info("browser view: made again");
    if (!url_.empty()) web_view_->Navigate(wide(url_).c_str());
  }

  // The session ends (a logoff or a shutdown): the system may end the process as soon as this
  // message is answered, so the window closes and the run's whole teardown is done here, as after
  // the player's close, before anything is answered.
  void end_session(HWND window) {
    log::info("end requested by WM_ENDSESSION, the window is closed");
    DestroyWindow(window);
    if (options_.ended) options_.ended();
  }

  void give_up() {
    view_lost_ = true;
    if (window_ != nullptr) DestroyWindow(window_);
  }

  void close_view() {
    if (process_failed_ != nullptr) {
      process_failed_->detach();
      if (web_view_ != nullptr) web_view_->remove_ProcessFailed(process_failed_token_);
      process_failed_.reset();
    }
    web_view_.reset();
    if (controller_ != nullptr) controller_->Close();
    controller_.reset();
    environment_.reset();
  }

  void destroy_window() {
    if (window_ != nullptr) DestroyWindow(window_);
    close_view();
  }

  wv::create_environment_function create_environment_ = nullptr;
  wv::browser_version_function browser_version_ = nullptr;
  HWND window_ = nullptr;
  com_ptr<wv::ICoreWebView2Environment> environment_;
  com_ptr<wv::ICoreWebView2Controller> controller_;
  com_ptr<wv::ICoreWebView2> web_view_;
  com_ptr<process_failed_handler> process_failed_;
  wv::event_token process_failed_token_{};
  window_options options_;
  std::string url_;
  view_recovery_budget recoveries_;
  bool view_lost_ = false;
  bool created_ = false;
  int min_width_ = 0;
  int min_height_ = 0;
};

}  // namespace

std::unique_ptr<window_shell> make_window_shell() {
  return std::make_unique<webview2_shell>();
}

}  // namespace kv::window
