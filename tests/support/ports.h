// Fixed loopback ports shared between runs of the real launcher.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv::test {

// Waits until 127.0.0.1:`port` can be listened on again (another run may still hold it for a
// moment after its end); false when `timeout` passes first.
bool wait_until_port_free(std::uint16_t port, std::chrono::seconds timeout);

}  // namespace kv::test
