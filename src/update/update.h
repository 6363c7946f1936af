// The launcher's self-update: once a day at most, after the window is shown, the release feed is
// read and verified, and a newer release is downloaded beside the running executable, checked
// for its size and SHA-256 and put in the executable's place, to be used at the next start.
// Nothing is shown to the player; every outcome is one log line, and a refusal or failure changes
// nothing on disk.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "update/fetch.h"

namespace kv::update {

// The stamp in the KavronaRP folder that holds the time of the last check that came through.
inline constexpr char kStampFileName[] = "update-check";
inline constexpr std::chrono::hours kCheckInterval{24};

struct update_settings {
  std::string feed;        // the feed's https URL; "" turns the check off
  std::string public_key;  // the release key: base64 of a raw 32-byte Ed25519 public key
  std::string version;     // our own
  fetch_settings fetch;
};

// The file operations in the executable's folder. The program's are the platform's; tests give
// one that fails to reach each way out, as root too.
struct update_files {
  std::function<std::optional<platform::created_file>(
      const std::string& directory, std::string_view prefix, platform::file_use use)>
      create_unique_file;
  std::function<bool(platform::native_file file, std::string_view data)> write_all;
  std::function<bool(platform::native_file file)> close_file;
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  std::function<bool(const std::string& path)> remove_file;
  std::function<bool(const std::string& staged, const std::string& executable)> replace_executable;
};

update_files platform_update_files();

enum class outcome {
  off,      // no feed, or no usable key: no request made
  not_due,  // the last check was less than 24 hours ago
  current,  // the feed names our own version
  staged,   // a newer release is in the executable's place
  refused,  // the feed or the download failed a rule
  failed,   // a fetch or a file operation failed
};

// One whole check at `now`; `stamp` is the stamp file's path, moved only when the feed was read
// and either named no newer release or its release was staged.
outcome check_for_update(const update_settings& settings, const std::string& executable,
                         const std::string& stamp, const update_files& files,
                         std::chrono::system_clock::time_point now);

// check_for_update for the running executable with the platform's files, on a thread of its own
// that the exit does not wait for; returns at once. Starts nothing when settings.feed is empty.
void start_update_check(update_settings settings, const std::string& folder);

// Removes the image that a staged update moved aside (Windows), once it no longer runs.
void remove_previous_image(const std::string& executable, const update_files& files);

}  // namespace kv::update
