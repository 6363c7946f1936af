// The stand-in loader's "view" mode: a browser environment whose controller, view and settings
// only record what the launcher calls on them, laid out slot by slot from the WebView2 ABI
// independently of the launcher's own declarations, so that a run under Wine checks the
// launcher's vtable layout, its completion handlers and its window. See fake_view.cpp.
#pragma once

#include <windows.h>

#include <string>

namespace kv::loader_standin {

using recorder = void (*)(const std::wstring& line);

// CreateCoreWebView2EnvironmentWithOptions in "view" mode: completes `handler` from the caller's
// message loop with the fake environment. Without `give_controller` the environment's controller
// creation completes with success but no controller ("view-no-controller" mode).
HRESULT create_fake_environment(IUnknown* handler, bool give_controller, recorder record);

}  // namespace kv::loader_standin
