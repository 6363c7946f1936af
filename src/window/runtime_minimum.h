// Whether the installed browser runtime is older than the baseline our pages are checked against.
// An older one is only logged: the launcher goes on, and the pages may show wrongly.
#pragma once

#include <string_view>

namespace kv::window {

// True when `version` begins with a decimal major version below `minimum` ("100.0.1185.36"
// against 109); false for a newer or equal one and for a text without a leading number.
bool runtime_older_than(std::string_view version, int minimum);

}  // namespace kv::window
