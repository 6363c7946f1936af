#include "interface.h"

#include <exception>
#include <random>
#include <string_view>

#include "base/hex.h"
#include "page.h"

namespace kv::launch_service {

const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-src http://127.0.0.1:39765; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

namespace {

reply not_found() {
  return reply{404, "text/plain; charset=utf-8", "Not found\n", false};
}

reply file(std::string_view content_type, std::string_view body) {
  return reply{200, std::string(content_type), std::string(body), true};
}

}  // namespace

reply answer(const interface_settings& settings, const request& request) {
  if (request.method != "GET") return not_found();
  if (request.host != "127.0.0.1:" + std::to_string(settings.port)) return not_found();
  std::string prefix = "/" + settings.path_token + "/";
  if (settings.path_token.empty() || request.target.compare(0, prefix.size(), prefix) != 0) {
    return not_found();
  }
  std::string_view rest = std::string_view(request.target).substr(prefix.size());
  if (rest.empty()) return file("text/html; charset=utf-8", page::index_html);
  if (rest == "app.css") return file("text/css; charset=utf-8", page::app_css);
  if (rest == "app.js") return file("text/javascript; charset=utf-8", page::app_js);
  if (rest == "icon.png") return file("image/png", page::icon_png);
  if (rest == "alive?" + settings.session_key) return reply{204, "", "", true};
  return not_found();
}

std::string interface_url(const interface_settings& settings) {
  return "http://127.0.0.1:" + std::to_string(settings.port) + "/" + settings.path_token + "/#" +
         std::to_string(settings.report_seconds) + "-" + settings.session_key;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  try {
    // libstdc++ reads the operating system's source here (getrandom or /dev/urandom on Linux,
    // rand_s on Windows).
    std::random_device source;
    std::string drawn;
    while (drawn.size() < bytes) {
      unsigned value = source();
      for (int i = 0; i < 4 && drawn.size() < bytes; ++i, value >>= 8) {
        drawn.push_back(static_cast<char>(value & 0xff));
      }
    }
    return base::hex_lower(drawn);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kv::launch_service
