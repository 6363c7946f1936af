// Winsock's start, shared by the platform's socket calls.
#pragma once

namespace kv::platform {

// Starts Winsock 2.2 once for the process; false when it cannot be started.
bool winsock_started();

}  // namespace kv::platform
