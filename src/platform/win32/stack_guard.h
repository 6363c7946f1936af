// The stack protector's guard of every Windows program of ours (-fstack-protector-strong), and
// the routines that end the process when a protected function finds it overwritten or a fortified
// function (_FORTIFY_SOURCE) is asked to write past its buffer; defined in stack_guard.cpp, whose
// object library kv_stack_guard each program and DLL links in place of libssp's. The guard starts
// as the documented default security cookie: a program whose load configuration names it as its
// SecurityCookie (the launcher's, entry_win32.cpp) has it replaced with a random value by the
// system's loader before any of its code runs.
#pragma once

#include <cstdint>

extern "C" {
extern std::uint64_t __stack_chk_guard;
[[noreturn]] void __stack_chk_fail();
[[noreturn]] void __chk_fail();
}
