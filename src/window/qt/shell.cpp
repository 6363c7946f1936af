// The window loader library of the Linux host: a top-level Qt window filled by a Qt WebEngine
// view (Chromium), behind the C entry points of loader_abi.h. The launcher loads this library by
// full path; a machine without Qt WebEngine cannot load it at all.
#include "window/qt/loader_abi.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QtWebEngineCore/qtwebenginecoreglobal.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMargins>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QString>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "window/view_recovery.h"
#include "window_icon.h"

#define KV_SHELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The top-level window. Sizes are outer sizes (frame included), as the launcher gives them; Qt
// sizes the client area, so the frame is taken off once the window manager has told its extent.
class launcher_window : public QWidget {
 public:
  launcher_window(QWebEngineProfile* profile, bool auto_focus)
      : view_(new QWebEngineView(profile, this)), auto_focus_(auto_focus) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_);
    setFocusProxy(view_);
  }

  QWebEngineView* view() const { return view_; }

  void set_outer_size(int width, int height, bool centred) {
    outer_width_ = width;
    outer_height_ = height;
    centred_ = centred;
    place();
  }

  void set_min_outer_size(int width, int height) {
    min_outer_width_ = width;
    min_outer_height_ = height;
    place_min_size();
  }

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
      // The frame extent is known by the first activation at the latest.
      if (!placed_with_frame_ && frame() != QMargins()) {
        placed_with_frame_ = true;
        place();
        place_min_size();
      }
      if (auto_focus_) view_->setFocus(Qt::ActiveWindowFocusReason);
    }
    QWidget::changeEvent(event);
  }

 private:
  QMargins frame() const {
    QWindow* handle = windowHandle();
    return handle != nullptr ? handle->frameMargins() : QMargins();
  }

  void place() {
    if (outer_width_ <= 0 || outer_height_ <= 0) return;
    QMargins margins = frame();
    resize(outer_width_ - margins.left() - margins.right(),
           outer_height_ - margins.top() - margins.bottom());
    if (!centred_) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect area = screen->geometry();
    // move() places the frame's top-left corner.
    move(area.x() + (area.width() - outer_width_) / 2,
         area.y() + (area.height() - outer_height_) / 2);
  }

  void place_min_size() {
    if (min_outer_width_ <= 0 || min_outer_height_ <= 0) return;
    QMargins margins = frame();
    setMinimumSize(min_outer_width_ - margins.left() - margins.right(),
                   min_outer_height_ - margins.top() - margins.bottom());
  }

  QWebEngineView* view_;
  bool auto_focus_;
  bool centred_ = true;
  bool placed_with_frame_ = false;
  int outer_width_ = 0;
  int outer_height_ = 0;
  int min_outer_width_ = 0;
  int min_outer_height_ = 0;
};

// A top-level window destroyed from outside (xdotool windowclose, a crashed window manager) ends
// the loop just as a close does; Qt would otherwise keep running without any window. The native
// window is looked up at each event: Qt replaces it once itself when the view needs OpenGL.
class destroy_watch : public QAbstractNativeEventFilter {
 public:
  explicit destroy_watch(const QWidget* window) : window_(window) {}

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
    xcb_window_t destroyed = static_cast<xcb_destroy_notify_event_t*>(message)->window;
    if (destroyed == window_->internalWinId()) QCoreApplication::quit();
    return false;
  }

 private:
  const QWidget* window_;
};

// The process's one application and window. QApplication keeps pointers to argc and argv.
int application_argc = 1;
char application_name[] = "kavrona-launcher";
char* application_argv[] = {application_name, nullptr};
std::unique_ptr<QApplication> application;
std::unique_ptr<launcher_window> window;
std::unique_ptr<QWebEngineProfile> profile;
std::unique_ptr<destroy_watch> window_watch;
std::unique_ptr<QSocketNotifier> end_watch;
bool application_failed = false;
void (*log_line)(const char*) = nullptr;
kv::window::view_recovery_budget recoveries;
bool view_lost = false;

const char* termination_name(QWebEnginePage::RenderProcessTerminationStatus status) {
  switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
      return "render process ended";
    case QWebEnginePage::AbnormalTerminationStatus:
      return "render process exited";
    case QWebEnginePage::CrashedTerminationStatus:
      return "render process crashed";
    case QWebEnginePage::KilledTerminationStatus:
      return "render process killed";
  }
  return "render process ended";
}

// The page's renderer went: the page is loaded again, as long as that stays within the budget;
// beyond it the window closes and the launcher tells the player.
void render_process_terminated(QWebEnginePage::RenderProcessTerminationStatus status, int code) {
  std::string line = std::string("browser view: ") + termination_name(status) + " (status " +
                     std::to_string(static_cast<int>(status)) + ", exit code " +
                     std::to_string(code) + ")";
  if (log_line != nullptr) log_line(line.c_str());
  if (!window) return;
  if (recoveries.spend(kv::window::view_recovery_budget::clock::now())) {
    window->view()->reload();
    if (log_line != nullptr) log_line("browser view: page reloaded");
    return;
  }
  view_lost = true;
  window->close();
}

bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Qt aborts the process when its platform plugin cannot start, so the display is checked first:
// another platform chosen explicitly (wayland, offscreen, ...) is trusted; for X11, the default,
// the X server named by DISPLAY must answer.
bool display_usable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string_view(platform) != "xcb") return true;
  if (!set("DISPLAY")) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  bool usable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  if (!usable) return false;
  // Pinned to the plugin just checked: on a Wayland session Qt would otherwise pick another one.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return true;
}

bool ensure_application() {
  if (application) return true;
  if (application_failed || !display_usable()) {
    application_failed = true;
    return false;
  }
  // Chromium refuses to start as root with its sandbox on. Only then is it turned off: for any
  // other user the sandbox is what confines a compromised renderer, so it always stays on.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setApplicationName(QStringLiteral("KavronaRP"));
  application = std::make_unique<QApplication>(application_argc, application_argv);
  return true;
}

// Developer tools exist only through the remote debugging port that these variables open.
void close_developer_tools() {
  unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags != nullptr &&
      std::string_view(flags).find("remote-debugging") != std::string_view::npos) {
    unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  }
}

// The one endpoint the launcher itself asks for (a development build's browser suites), bound to
// loopback; whatever the environment asked for was removed before.
void open_debugging_endpoint(int port) {
  if (port <= 0 || port > 65535) return;
  std::string address = "127.0.0.1:" + std::to_string(port);
  setenv("QTWEBENGINE_REMOTE_DEBUGGING", address.c_str(), 1);
}

QIcon project_icon() {
  QImage image = QImage::fromData(reinterpret_cast<const uchar*>(kv::embedded::icon_png.data()),
                                  static_cast<int>(kv::embedded::icon_png.size()), "PNG");
  return QIcon(QPixmap::fromImage(image));
}

}  // namespace

KV_SHELL_EXPORT const char* kv_shell_runtime_version() {
  return qWebEngineChromiumVersion();
}

KV_SHELL_EXPORT void kv_shell_screen_size(unsigned* width, unsigned* height) {
  *width = 0;
  *height = 0;
  if (!ensure_application()) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QSize size = screen->size();
  if (size.width() > 0) *width = static_cast<unsigned>(size.width());
  if (size.height() > 0) *height = static_cast<unsigned>(size.height());
}

KV_SHELL_EXPORT int kv_shell_create(const kv_shell_options* options) {
  if (options == nullptr || window || !ensure_application()) return 0;
  if (!options->developer_mode) close_developer_tools();
  open_debugging_endpoint(options->remote_debugging_port);

  QString storage = QString::fromUtf8(options->user_data_folder);
  // A named profile keeps cookies and local storage on disk, here in the window profile
  // directory, so that a frame's local storage survives restarts.
  profile = std::make_unique<QWebEngineProfile>(QStringLiteral("window"));
  profile->setPersistentStoragePath(storage);
  profile->setCachePath(storage + QStringLiteral("/cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);

  window = std::make_unique<launcher_window>(profile.get(), options->auto_focus != 0);
  log_line = options->log;
  QObject::connect(window->view()->page(), &QWebEnginePage::renderProcessTerminated,
                   &render_process_terminated);
  if (!options->developer_mode) window->view()->setContextMenuPolicy(Qt::NoContextMenu);
  QIcon icon = project_icon();
  QApplication::setWindowIcon(icon);
  window->setWindowIcon(icon);
  window->setWindowTitle(QString::fromUtf8(options->title));
  window->set_outer_size(options->width, options->height, options->centred != 0);
  window->show();
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    window_watch = std::make_unique<destroy_watch>(window.get());
    application->installNativeEventFilter(window_watch.get());
  }
  // The system's request to end closes the window as the user's close does. The descriptor stays
  // readable, so the notifier is turned off after its first word.
  if (options->end_request_descriptor >= 0) {
    end_watch =
        std::make_unique<QSocketNotifier>(options->end_request_descriptor, QSocketNotifier::Read);
    QObject::connect(end_watch.get(), &QSocketNotifier::activated, [] {
      end_watch->setEnabled(false);
      if (window) window->close();
    });
  }
  return 1;
}

KV_SHELL_EXPORT void kv_shell_set_min_size(int width, int height) {
  if (window) window->set_min_outer_size(width, height);
}

KV_SHELL_EXPORT void kv_shell_set_title(const char* title) {
  if (window) window->setWindowTitle(QString::fromUtf8(title));
}

KV_SHELL_EXPORT void kv_shell_navigate(const char* url) {
  if (window) window->view()->setUrl(QUrl(QString::fromUtf8(url), QUrl::StrictMode));
}

KV_SHELL_EXPORT int kv_shell_run() {
  if (!window) return 0;
  QApplication::exec();
  // The page goes before its profile, and both before the application, which shuts the browser
  // engine down.
  if (window_watch) application->removeNativeEventFilter(window_watch.get());
  end_watch.reset();
  window.reset();
  profile.reset();
  application.reset();
  return view_lost ? 1 : 0;
}

KV_SHELL_ENTRY_POINTS_MATCH_THE_LOADER();
