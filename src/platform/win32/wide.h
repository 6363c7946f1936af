// UTF-8 <-> UTF-16 for the Windows platform layer: the project's texts and paths are UTF-8, the
// system's wide-character calls take UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// `text` as UTF-16; nullopt when it is not valid UTF-8 (a path that cannot name any file).
std::optional<std::wstring> to_wide(std::string_view text);

// `text` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace kv::platform
