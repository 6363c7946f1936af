// The system's requests that the launcher end: a logout, a shutdown, `kill`, Ctrl-C. Once they are
// taken, such a request no longer ends the process at once; the run notices it at its next point
// (a step of start-up, a wait of the handshake, the window's loop) and ends through its usual
// teardown. On POSIX these are SIGTERM, SIGINT and SIGHUP; on Windows the system asks the window
// (WM_QUERYENDSESSION, WM_ENDSESSION, WM_CLOSE), which its shell answers (window/win32).
#pragma once

#include <string>

namespace kv::platform {

// From here on SIGTERM, SIGINT and SIGHUP are noted instead of ending the process; a second
// signal of the same kind ends it at once, as it would have without this. Called once, by the
// process entry. False when they cannot be taken (they then keep ending the process); on Windows
// nothing is needed and it returns true.
bool take_end_requests();

// True once an end has been requested. Any thread may ask.
bool end_requested();

// The request that came first ("SIGTERM"), empty while none has come.
std::string end_request_name();

// A descriptor that becomes readable, and stays so, once an end has been requested, for an event
// loop to watch; nothing reads from it. -1 where there is none (before take_end_requests, and on
// Windows).
int end_request_descriptor();

}  // namespace kv::platform
