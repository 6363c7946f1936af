// libssp's guard starts at 0 and gets its value from a constructor, through CryptGenRandom, after
// the program's first code has run and before it has restricted its DLL search; in a DLL that
// constructor runs under the loader lock. This guard needs no code to be set.
#include "platform/win32/stack_guard.h"

extern "C" {
constinit std::uint64_t __stack_chk_guard = 0x00002B992DDFA232;
}

namespace {

// Ends the process at once, without unwinding or any handler of its own running in a process whose
// stack or buffers are known to be broken: the system's fast fail (Windows 8 and later), or a trap
// where there is none.
[[noreturn]] void fail_fast(unsigned code) {
  asm volatile("int $0x29" : : "c"(code) : "memory");
  __builtin_trap();
}

// From winnt.h, which this file need not include for two numbers.
constexpr unsigned kStackCookieCheckFailure = 2;  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
constexpr unsigned kRangeCheckFailure = 8;        // FAST_FAIL_RANGE_CHECK_FAILURE

}  // namespace

extern "C" void __stack_chk_fail() {
  fail_fast(kStackCookieCheckFailure);
}

extern "C" void __chk_fail() {
  fail_fast(kRangeCheckFailure);
}
