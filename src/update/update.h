// The launcher's self-update: once a day at most, after the window is shown, the release feed is
// read and verified, and a newer release is downloaded beside the running executable, checked
// for its size and SHA-256 and put in the executable's place, to be used at the next start.
// Nothing is shown to the player; every outcome is one log line, and a refusal or failure changes
// nothing on disk.
#pragma once

#include <chrono>
#include <string>

#include "platform/system.h"
#include "update/fetch.h"

namespace kv::update {

// The stamp in the KavronaRP folder that holds the time of the last check that came through.
inline constexpr char kStampFileName[] = "update-check";
inline constexpr std::chrono::hours kCheckInterval{24};

struct update_settings {
  std::string feed;        // the feed's https URL; "" turns the check off
  std::string public_key;  // the release key: base64 of a raw 32-byte Ed25519 public key
  std::string version;     // our own
  std::string platform;    // our own, as a feed names it: kv::kReleasePlatform
  fetch_settings fetch;
};

enum class outcome {
  off,      // no feed, or no usable key: no request made
  not_due,  // the last check was less than 24 hours ago
  current,  // the feed names our own version
  staged,   // a newer release is in the executable's place
  refused,  // the feed or the download failed a rule
  failed,   // a fetch or a file operation failed
};

// One whole check at `now`; `stamp` is the stamp file's path, moved only when the feed was read
// and either named no newer release or its release was staged. Every file operation, the stamp's
// and those in the executable's folder, goes through `os`.
outcome check_for_update(const update_settings& settings, const std::string& executable,
                         const std::string& stamp, std::chrono::system_clock::time_point now,
                         platform::system& os = platform::real_system());

// check_for_update for the running executable with the real system, on a thread of its own that
// the exit does not wait for; returns at once. Starts nothing when settings.feed is empty.
void start_update_check(update_settings settings, const std::string& folder);

// Removes the image that a staged update moved aside (Windows), once it no longer runs.
void remove_previous_image(const std::string& executable,
                           platform::system& os = platform::real_system());

}  // namespace kv::update
