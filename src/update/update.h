// The launcher's self-update: once a day at most, after the window is shown, the release feed is
// read and verified, and a newer release is downloaded beside the running executable, checked
// for its size and SHA-256 and put in the executable's place, to be used at the next start.
// Nothing is shown to the player; every outcome is one log line, and a refusal or failure changes
// nothing in the executable's folder. The end of the process never cuts a swap of the executable
// short (end_update).
#pragma once

#include <chrono>
#include <string>

#include "base/mutex.h"
#include "platform/system.h"
#include "update/fetch.h"

namespace kv::update {

// The stamp in the KavronaRP folder: "<seconds>", the time of the last check that read the feed,
// whatever came of it; or "<seconds> <n>", the time of the n-th failed fetch of the feed in a row
// since then.
inline constexpr char kStampFileName[] = "update-check";
inline constexpr std::chrono::hours kCheckInterval{24};
// After n failed fetches of the feed in a row the next check is due 2^(n-1) hours later, at most
// kCheckInterval: 1 h, 2 h, 4 h, ... 16 h, 24 h.
inline constexpr std::chrono::hours kFirstRetry{1};
// How long the end of the process waits for a swap of the executable in progress: its steps take
// milliseconds.
inline constexpr std::chrono::milliseconds kSwapWaitBound{1500};

struct update_settings {
  std::string feed;        // the feed's https URL; "" turns the check off
  std::string public_key;  // the release key: base64 of a raw 32-byte Ed25519 public key
  std::string version;     // our own
  std::string platform;    // our own, as a feed names it: kv::kReleasePlatform
  fetch_settings fetch;
  // Development builds only: the swap of the executable, halfway, waits for the end of the
  // process to begin, so that the end's wait for it can be seen.
  bool hold_swap_until_end = false;
};

enum class outcome {
  off,      // no feed, or no usable key: no request made
  not_due,  // the last check was too recent
  current,  // the feed names our own version
  staged,   // a newer release is in the executable's place
  refused,  // the feed or the download failed a rule
  failed,   // a fetch or a file operation failed, or the process was ending
};

// The swaps of the executable against the end of the process: a swap runs between enter() and
// leave(), and close() (the end) lets none enter after it and waits for one in progress.
class swap_gate {
 public:
  // True, and the swap may start, unless close() has been called.
  bool enter();
  void leave();
  // No swap enters after this; one in progress is waited for, at most `bound`. False when one was
  // still in progress when the bound passed.
  bool close(std::chrono::milliseconds bound);
  // True once close() has been called.
  bool closing();
  // True while close() waits for a swap to leave.
  bool waiting();
  // Returns once close() has been called.
  void wait_for_close();

 private:
  mutex mu_;
  condition_variable changed_;  // notified when a swap leaves and when the gate closes
  bool closed_ KV_GUARDED_BY(mu_) = false;
  bool swapping_ KV_GUARDED_BY(mu_) = false;
  bool waiting_ KV_GUARDED_BY(mu_) = false;
};

// The process's gate, closed by end_update.
swap_gate& process_swap_gate();

// One whole check at `now`; `stamp` is the stamp file's path. Every file operation, the stamp's
// and those in the executable's folder, goes through `os`; the swap passes `gate`.
outcome check_for_update(const update_settings& settings, const std::string& executable,
                         const std::string& stamp, std::chrono::system_clock::time_point now,
                         platform::system& os, swap_gate& gate = process_swap_gate());

// check_for_update for the running executable through `os`, on a thread of its own (one of `os`)
// that the exit does not wait for, except for a swap in progress (end_update); returns at once.
// Starts nothing when settings.feed is empty. `os` must last as long as the process.
void start_update_check(update_settings settings, const std::string& folder, platform::system& os);

// Called by every end of the process that the launcher controls, before it ends: no swap of the
// executable starts after it, and one in progress is waited for, at most `bound`.
void end_update(std::chrono::milliseconds bound = kSwapWaitBound);

// At start, before anything else of the update: removes what earlier runs left beside
// `executable`, the image that a staged update moved aside (Windows) and every download that a
// run did not finish (`.kavrona-update-<digits>`).
void remove_leftovers(const std::string& executable, platform::system& os);

}  // namespace kv::update
