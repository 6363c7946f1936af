#include "update/update.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/elapsed.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/self_image.h"
#include "platform/sha256.h"
#include "update/feed.h"

namespace kv::update {
namespace {

constexpr char kTemporaryPrefix[] = ".kavrona-update-";
constexpr std::size_t kSignatureLimit = 1024;

std::int64_t seconds_of(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// What the stamp says: the time of the last check, and how many fetches of the feed have failed
// in a row since the last that read it.
struct stamp_text {
  std::int64_t last = 0;
  int failures = 0;
};

std::optional<stamp_text> read_stamp(const std::string& stamp, platform::system& os) {
  std::optional<std::string> text = platform::read_file(stamp, os);
  if (!text) return std::nullopt;
  const char* end = text->data() + text->size();
  stamp_text read;
  auto [after_time, error] = std::from_chars(text->data(), end, read.last);
  if (error != std::errc() || after_time == text->data()) return std::nullopt;
  if (after_time == end) return read;
  if (*after_time != ' ') return std::nullopt;
  auto [after_count, count_error] = std::from_chars(after_time + 1, end, read.failures);
  if (count_error != std::errc() || after_count != end || read.failures < 1) return std::nullopt;
  return read;
}

std::chrono::seconds wait_after(const stamp_text& stamp) {
  if (stamp.failures == 0) return kCheckInterval;
  // 2^23 hours is past any interval; the shift stays defined.
  int doublings = std::min(stamp.failures - 1, 23);
  return std::min<std::chrono::seconds>(kFirstRetry * (1 << doublings), kCheckInterval);
}

// The stamp's failures when the check is due; nullopt when it is not. A stamp in the future (the
// clock was set back) does not hold the check off.
std::optional<int> due(const std::optional<stamp_text>& stamp,
                       std::chrono::system_clock::time_point now) {
  if (!stamp) return 0;
  std::int64_t since = seconds_of(now) - stamp->last;
  if (since >= 0 && since < wait_after(*stamp).count()) {
    std::string last = "the last was " + std::to_string(since / 60) + " min ago";
    log::info("update check not due: " +
              (stamp->failures == 0 ? last
                                    : "the feed failed " + std::to_string(stamp->failures) +
                                          " times in a row, " + last));
    return std::nullopt;
  }
  return stamp->failures;
}

// Replaces the stamp in one step; a stamp that cannot be written only means an early next check.
void move_stamp(const std::string& stamp, std::chrono::system_clock::time_point now, int failures,
                platform::system& os) {
  std::string text = std::to_string(seconds_of(now));
  if (failures > 0) text += " " + std::to_string(failures);
  std::string temporary;
  platform::placement placed =
      platform::place_file(stamp, text,
                           {"update-check-", platform::file_use::data,
                            [&temporary](const std::string& path) { temporary = path; },
                            [](std::string_view) { return true; }},
                           os);
  if (placed == platform::placement::not_placed) platform::remove_file(temporary, os);
  if (placed != platform::placement::placed) {
    log::warning("update check: the stamp cannot be written");
  }
}

outcome refuse(const std::string& reason) {
  log::warning("update refused: " + reason);
  return outcome::refused;
}

outcome fail(const std::string& reason) {
  log::warning("update check failed: " + reason);
  return outcome::failed;
}

// The `size` bytes of `file`, read through the handle that wrote them; nullopt when they cannot be
// read or the file holds more or fewer.
std::optional<std::string> read_back(platform::native_file file, std::uint64_t size,
                                     platform::system& os) {
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    platform::transfer got = os.read_at(file, content.size(), buffer);
    if (!got.ok()) return std::nullopt;
    if (got.bytes == 0) break;
    content.append(buffer.data(), got.bytes);
    if (content.size() > size) return std::nullopt;
  }
  if (content.size() != size) return std::nullopt;
  return content;
}

bool is_leftover_download(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(sizeof kTemporaryPrefix - 1);
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Downloads `named` into a new file beside `executable`, checks it and puts it in its place. The
// file stays open from its creation to its new name: what is checked is read through the handle
// that wrote it, and on Windows no other program can open it meanwhile.
outcome stage(const release& named, const std::string& executable, const update_settings& settings,
              platform::system& os, swap_gate& gate) {
  const fetch_settings& fetch = settings.fetch;
  std::string folder = platform::parent_directory(executable);
  // Made before any byte is fetched: a folder that cannot be written costs no download.
  std::optional<platform::created_file> file =
      platform::create_unique_file(folder, kTemporaryPrefix, platform::file_use::program, os);
  if (!file) {
    return fail("update " + named.version + " not staged: the launcher's folder cannot be written");
  }
  auto discard = [&](outcome result) {
    platform::close_file(file->handle, os);
    platform::remove_file(file->path, os);
    return result;
  };
  const std::string not_staged = "update " + named.version + " not staged: ";

  auto started = std::chrono::steady_clock::now();
  streamed got = fetch_to(
      named.url, named.size,
      [&](std::string_view piece) { return platform::write_all(file->handle, piece, os); }, fetch);
  if (!got.ok) {
    if (got.over_limit) {
      return discard(refuse("the download of " + named.version + " is larger than the feed's " +
                            std::to_string(named.size) + " bytes"));
    }
    return discard(fail("the download of " + named.version + " after " + std::to_string(got.bytes) +
                        " bytes: " + got.error));
  }
  if (os.flush(file->handle)) return discard(fail(not_staged + "the file cannot be written"));
  if (got.bytes != named.size) {
    return discard(refuse("the download of " + named.version + " is " + std::to_string(got.bytes) +
                          " bytes, not the feed's " + std::to_string(named.size)));
  }
  // The mode of the file it replaces, set before the check so that nothing changes after it.
  if (os.copy_permissions(file->handle, executable)) {
    return discard(fail(not_staged + "the launcher's mode cannot be given to the file"));
  }
  // The digest of what is on disk, not of what went by.
  std::optional<std::string> written = read_back(file->handle, named.size, os);
  if (!written) return discard(fail(not_staged + "the file cannot be read back"));
  if (platform::sha256_hex(*written) != named.sha256) {
    return discard(refuse("the download of " + named.version + " does not have the feed's sha256"));
  }
  written.reset();

  if (!gate.enter()) return discard(fail(not_staged + "the launcher is ending"));
  std::function<void()> middle;
  if (settings.hold_swap_until_end) {
    middle = [&gate] {
      log::info("update: the swap is held until the end begins");
      gate.wait_for_close();
    };
  }
  bool changed = false;
  platform::replacement replaced = platform::replace_running_executable(
      file->handle, file->path, executable,
      [&] {
        std::optional<std::string> again = read_back(file->handle, named.size, os);
        changed = !again || platform::sha256_hex(*again) != named.sha256;
        return !changed;
      },
      os, middle);
  // Linux: the old image now has the temporary's name. It goes before the end may come, so that
  // no run leaves it behind.
  if (replaced == platform::replacement::replaced) discard(outcome::staged);
  gate.leave();

  switch (replaced) {
    case platform::replacement::replaced:
      break;
    case platform::replacement::kept:
      if (changed) return discard(fail(not_staged + "the file changed after its check"));
      return discard(fail(not_staged + "the launcher cannot be replaced"));
    case platform::replacement::undo_failed:
      platform::close_file(file->handle, os);
      return fail(not_staged +
                  "the file changed after its check and the launcher cannot be put "
                  "back; the previous one is beside it");
  }
  log::info("update " + named.version + " downloaded and checked: " + std::to_string(named.size) +
            " bytes in " + std::to_string(base::milliseconds_since(started)) + " ms");
  log::info("update " + named.version + " staged; used at the next start");
  return outcome::staged;
}

// The check once it is due; `fetch_failed` is set when the feed or its signature could not be
// fetched.
outcome check_due(const update_settings& settings, const std::string& executable,
                  std::chrono::system_clock::time_point now, const std::string& key,
                  platform::system& os, swap_gate& gate, bool& fetch_failed) {
  log::info("update check started: feed at " + log::origin_of(settings.feed));
  fetched feed = fetch_text(settings.feed, kFeedLimit, settings.fetch);
  if (!feed.ok) {
    if (feed.over_limit) return refuse("the feed is over 64 KiB");
    fetch_failed = true;
    return fail("the feed: " + feed.error);
  }
  fetched signature = fetch_text(settings.feed + ".sig", kSignatureLimit, settings.fetch);
  if (!signature.ok) {
    fetch_failed = !signature.over_limit;
    return refuse("no signature: " + signature.error);
  }

  std::variant<release, refusal> read =
      read_feed(feed.body, signature.body, key, settings.platform, now);
  if (auto* refused = std::get_if<refusal>(&read)) return refuse(refused->reason);
  const release& named = std::get<release>(read);
  std::optional<std::strong_ordering> compared = compare_versions(named.version, settings.version);
  if (!compared) return fail("our own version " + settings.version + " is not dotted numbers");
  std::strong_ordering order = *compared;
  if (order == std::strong_ordering::equal) {
    log::info("update: " + settings.version + " is current");
    return outcome::current;
  }
  if (order == std::strong_ordering::less) {
    return refuse("the feed's version " + named.version + " is older than " + settings.version);
  }
  log::info("update " + named.version + " found: " + std::to_string(named.size) + " bytes");
  return stage(named, executable, settings, os, gate);
}

}  // namespace

bool swap_gate::enter() {
  mutex_lock hold(mu_);
  if (closed_) return false;
  swapping_ = true;
  return true;
}

void swap_gate::leave() {
  mutex_lock hold(mu_);
  swapping_ = false;
  changed_.notify_all();
}

bool swap_gate::close(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  mutex_lock hold(mu_);
  closed_ = true;
  waiting_ = true;
  changed_.notify_all();
  while (swapping_ && changed_.wait_until(mu_, deadline) != std::cv_status::timeout) {
  }
  waiting_ = false;
  return !swapping_;
}

bool swap_gate::closing() {
  mutex_lock hold(mu_);
  return closed_;
}

void swap_gate::wait_for_close() {
  mutex_lock hold(mu_);
  while (!closed_) changed_.wait(mu_);
}

bool swap_gate::waiting() {
  mutex_lock hold(mu_);
  return waiting_ && swapping_;
}

swap_gate& process_swap_gate() {
  // Never destroyed: the check's thread may use it until the process ends.
  static swap_gate* const gate = new swap_gate;
  return *gate;
}

outcome check_for_update(const update_settings& settings, const std::string& executable,
                         const std::string& stamp, std::chrono::system_clock::time_point now,
                         platform::system& os, swap_gate& gate) {
  if (settings.feed.empty()) return outcome::off;
  std::optional<std::string> key = decode_public_key(settings.public_key);
  if (!key) {
    log::warning("update check off: the release key is not 32 bytes of base64");
    return outcome::off;
  }
  std::optional<int> failures = due(read_stamp(stamp, os), now);
  if (!failures) return outcome::not_due;

  bool fetch_failed = false;
  outcome result = check_due(settings, executable, now, *key, os, gate, fetch_failed);
  // A check cut short by the end of the process is made again at the next start.
  if (gate.closing()) return result;
  move_stamp(stamp, now, fetch_failed ? *failures + 1 : 0, os);
  return result;
}

void start_update_check(update_settings settings, const std::string& folder, platform::system& os) {
  if (settings.feed.empty()) return;
  // Through the system, which gives no thread rather than throwing when none can be had.
  bool started = platform::start_detached(os, [settings = std::move(settings), folder, &os] {
    std::optional<std::string> executable = platform::running_executable();
    if (!executable) {
      log::warning("update check failed: the launcher's own path is unknown");
      return;
    }
    check_for_update(settings, *executable, platform::join_path(folder, kStampFileName),
                     std::chrono::system_clock::now(), os);
  });
  if (!started) log::warning("update check failed: no thread to run it on");
}

void end_update(std::chrono::milliseconds bound) {
  if (!process_swap_gate().close(bound)) {
    log::warning(
        "update: the end came while the launcher was being replaced and did not wait "
        "longer");
  }
}

void remove_leftovers(const std::string& executable, platform::system& os) {
  std::string previous = platform::previous_image_path(executable);
  if (platform::path_exists(previous)) {
    if (platform::remove_file(previous, os)) {
      log::info("update: the previous launcher image removed");
    } else {
      log::warning("update: the previous launcher image cannot be removed");
    }
  }
  std::string folder = platform::parent_directory(executable);
  std::vector<std::string> names;
  if (os.list_directory(folder, names)) {
    log::warning("update: the launcher's folder cannot be listed for leftover downloads");
    return;
  }
  int removed = 0;
  int left = 0;
  for (const std::string& name : names) {
    if (!is_leftover_download(name)) continue;
    if (platform::remove_file(platform::join_path(folder, name), os)) {
      ++removed;
    } else {
      ++left;
    }
  }
  if (removed > 0) log::info("update: unfinished downloads removed: " + std::to_string(removed));
  if (left > 0) {
    log::warning("update: unfinished downloads that cannot be removed: " + std::to_string(left));
  }
}

}  // namespace kv::update
