// alert: the modal error box with which every failure that ends a run is shown. It blocks until
// the user has dismissed it; the text also goes to standard error and to the log.
#pragma once

#include <string>

namespace kv::startup {

void alert(const std::string& text);

}  // namespace kv::startup
