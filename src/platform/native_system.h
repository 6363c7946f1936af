// The platform's own implementation of `system`, one per platform family (posix/, win32/),
// made once by real_system().
#pragma once

#include "platform/system.h"

namespace kv::platform {

system* make_native_system();

}  // namespace kv::platform
