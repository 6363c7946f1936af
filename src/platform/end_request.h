// The system's requests that the launcher end: a logout, a shutdown, `kill`, Ctrl-C, `taskkill`.
// Once they are taken, such a request no longer ends the process at once; the run notices it at
// its next point (a step of start-up, a wait of the handshake, the window's loop, an alert) and
// ends through its usual teardown. On POSIX these are SIGTERM, SIGINT and SIGHUP. On Windows the
// system asks the program's top-level windows (WM_QUERYENDSESSION and WM_ENDSESSION, WM_CLOSE):
// the launcher's window answers them itself (window/win32), and a hidden window of the platform's
// takes them before that window exists; at the session's end it also closes the main thread's
// shown windows and holds its answer until the teardown has ended the process (at most 10 s).
#pragma once

#include <string>
#include <string_view>

namespace kv::platform {

// From here on the requests are noted instead of ending the process. POSIX: a second signal of
// the same kind ends it at once, as it would have without this. Called once, by the process
// entry, on the main thread. False when they cannot be taken (they then end the process as
// before).
bool take_end_requests();

// True once an end has been requested. Any thread may ask.
bool end_requested();

// The request that came first ("SIGTERM", "WM_CLOSE", "WM_ENDSESSION"), empty while none has
// come.
std::string end_request_name();

// A descriptor that becomes readable, and stays so, once an end has been requested, for an event
// loop to watch; nothing reads from it. -1 where there is none (before take_end_requests, and on
// Windows).
int end_request_descriptor();

// Logs that the run ends on the system's request, and `where` it noticed it: "end requested by
// SIGTERM, before the install".
void log_end_request(std::string_view where);

}  // namespace kv::platform
