// The window shell of the Linux host: our Qt WebEngine loader library (window/qt), loaded by full
// path and driven through its C entry points, so that the launcher itself carries no Qt.
#include <memory>
#include <optional>
#include <string>

#include "platform/end_request.h"
#include "platform/library.h"
#include "platform/log.h"
#include "window/qt/loader_abi.h"
#include "window/shell.h"

namespace kv::window {

const char kLoaderFileName[] = "kv-window-loader.so";

namespace {

struct loader_entries {
  kv_shell_runtime_version_function runtime_version = nullptr;
  kv_shell_screen_size_function screen_size = nullptr;
  kv_shell_create_function create = nullptr;
  kv_shell_set_min_size_function set_min_size = nullptr;
  kv_shell_set_title_function set_title = nullptr;
  kv_shell_navigate_function navigate = nullptr;
  kv_shell_run_function run = nullptr;
};

template <typename Function>
bool resolve(platform::library_handle library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(platform::find_function(library, name));
  return out != nullptr;
}

class qt_shell : public window_shell {
 public:
  bool bind(const std::string& loader_path) override {
    std::optional<platform::library_handle> library = platform::load_library(loader_path);
    if (!library) return false;
    loader_entries found;
    bool complete = resolve(*library, "kv_shell_runtime_version", found.runtime_version) &&
                    resolve(*library, "kv_shell_screen_size", found.screen_size) &&
                    resolve(*library, "kv_shell_create", found.create) &&
                    resolve(*library, "kv_shell_set_min_size", found.set_min_size) &&
                    resolve(*library, "kv_shell_set_title", found.set_title) &&
                    resolve(*library, "kv_shell_navigate", found.navigate) &&
                    resolve(*library, "kv_shell_run", found.run);
    if (!complete) return false;
    entries_ = found;
    bound_ = true;
    return true;
  }

  std::string runtime_version() override {
    if (!bound_) return {};
    const char* version = entries_.runtime_version();
    return version != nullptr ? std::string(version) : std::string();
  }

  // Qt is aware of the screens' pixel ratios by itself and reports the screen in the same
  // device-independent pixels in which it sizes windows, so measuring and sizing agree already.
  void set_dpi_aware() override {}

  screen_size primary_screen() override {
    screen_size size;
    if (bound_) entries_.screen_size(&size.width, &size.height);
    return size;
  }

  bool create(const window_options& options) override {
    if (!bound_) return false;
    kv_shell_options native{};
    native.title = options.title.c_str();
    native.width = options.width;
    native.height = options.height;
    native.user_data_folder = options.user_data_folder.c_str();
    native.developer_mode = options.developer_mode ? 1 : 0;
    native.auto_focus = options.auto_focus ? 1 : 0;
    native.centred = options.centred ? 1 : 0;
    native.log = [](const char* line) { log::warning(line); };
    native.end_request_descriptor = platform::end_request_descriptor();
    native.remote_debugging_port = options.remote_debugging_port;
    created_ = entries_.create(&native) != 0;
    return created_;
  }

  void set_min_size(int width, int height) override {
    if (created_) entries_.set_min_size(width, height);
  }

  void set_title(const std::string& title) override {
    if (created_) entries_.set_title(title.c_str());
  }

  void navigate(const std::string& url) override {
    if (created_) entries_.navigate(url.c_str());
  }

  run_end run() override {
    if (created_ && entries_.run() != 0) return run_end::view_lost;
    return run_end::closed;
  }

 private:
  loader_entries entries_;
  bool bound_ = false;
  bool created_ = false;
};

}  // namespace

std::unique_ptr<window_shell> make_window_shell() {
  return std::make_unique<qt_shell>();
}

}  // namespace kv::window
