// The DevTools port a development build's window may open for the browser suites: read from the
// environment variable that the build names (settings::kRemoteDebuggingVariable), which is empty
// in a release build, so that a release build never opens one whatever its environment holds.
#pragma once

#include <string_view>

namespace kv::window {

// The port named by `variable` in the environment: 1 to 65535 in decimal; 0 when `variable` is
// empty, unset, or holds anything else.
int remote_debugging_port(std::string_view variable);

}  // namespace kv::window
