// Crash reports for support. Once `install_crash_handler` has run, a fatal fault in any thread (an
// unhandled exception on Windows; SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT on POSIX) appends one
// line to the log, "crash: <exception code or signal> at <module>+0x<offset>", and ends the
// process. On POSIX a backtrace follows the line. On Windows a minidump goes beside the log,
// launcher-crash-<UTC time>.dmp, the newest three kept; it holds the exception, every thread's
// registers and the module list, and no memory of the process (no stack, no heap, no data
// section), so no token, cookie or request can be in it.
#pragma once

#include <string>

namespace kv::platform {

// Sets the handler up. Until `report_crashes_to` a crash ends the process with no report.
void install_crash_handler();

// Reports go to `directory`/launcher.log (UTF-8; the log's folder), opened for appending here,
// since nothing can safely be opened once the process has faulted. Called whenever the log opens
// a file, after each rotation too (log::set_open_observer). False, with the previous target kept,
// when the file cannot be opened.
bool report_crashes_to(const std::string& directory);

// What the process entry does first: installs the handler and has every file the log opens
// become the reports' target (log::set_open_observer); in development builds it also starts the
// crash trigger.
void prepare_crash_reports();

// Development builds only (KV_CRASH_TRIGGER): a thread that, once the file named by the
// environment variable KV_CRASH_TRIGGER_FILE exists, writes through a null pointer, or past the
// end of a stack buffer when the file says "stack", so that tests can see the handler and the
// stack protector at work. Nothing when the variable is unset.
void start_crash_trigger();

}  // namespace kv::platform
