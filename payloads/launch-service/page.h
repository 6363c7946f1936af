// The interface page's files, carried inside the launch service.
#pragma once

#include <string_view>

namespace kv::launch_service::page {

extern const std::string_view index_html;
extern const std::string_view app_css;
extern const std::string_view app_js;
extern const std::string_view icon_png;

}  // namespace kv::launch_service::page
