// The stand-in loader's "view" mode: a browser environment whose controller, view and settings
// only record what the launcher calls on them, laid out slot by slot from the WebView2 ABI
// independently of the launcher's own declarations, so that a run under Wine checks the
// launcher's vtable layout, its completion handlers and its window. See fake_view.cpp.
#pragma once

#include <windows.h>

#include <string>

namespace kv::loader_standin {

using recorder = void (*)(const std::wstring& line);

// When the fake closes the launcher's window by itself, as a user would while the view is still
// being made.
enum class early_close { never, during_environment, during_controller };

// CreateCoreWebView2EnvironmentWithOptions in "view" mode: completes `handler` from the caller's
// message loop with the fake environment. Without `give_controller` the environment's controller
// creation completes with success but no controller ("view-no-controller" mode).
HRESULT create_fake_environment(IUnknown* handler, bool give_controller, early_close close,
                                recorder record);

// The "view-process-failed" mode: after each of the first `count` page loads (a navigation or a
// reload) the view reports a failed process of `kind` (COREWEBVIEW2_PROCESS_FAILED_KIND) to the
// launcher's ProcessFailed handler; after the next load it closes the window. Call before
// create_fake_environment.
void plan_process_failures(int kind, int count);

// The "view-open" mode: no script after the navigation; the window stays open until something
// outside the fake closes it. Call before create_fake_environment.
void keep_window_open();

}  // namespace kv::loader_standin
