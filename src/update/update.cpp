#include "update/update.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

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

// True unless the stamp names a time within the last 24 hours. A stamp in the future (the clock
// was set back) does not hold the check off.
bool due(const std::string& stamp, std::chrono::system_clock::time_point now,
         platform::system& os) {
  std::optional<std::string> text = platform::read_file(stamp, os);
  if (!text) return true;
  std::int64_t last = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), last);
  if (error != std::errc() || end == text->data()) return true;
  std::int64_t since = seconds_of(now) - last;
  if (since >= 0 && since < std::chrono::seconds(kCheckInterval).count()) {
    log::info("update check not due: the last was " + std::to_string(since / 60) + " min ago");
    return false;
  }
  return true;
}

// Replaces the stamp in one step; a stamp that cannot be written only means an early next check.
void move_stamp(const std::string& stamp, std::chrono::system_clock::time_point now,
                platform::system& os) {
  std::string temporary;
  platform::placement placed =
      platform::place_file(stamp, std::to_string(seconds_of(now)),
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

// Downloads `named` into a new file beside `executable`, checks it and puts it in its place.
outcome stage(const release& named, const std::string& executable, const fetch_settings& fetch,
              platform::system& os) {
  std::string folder = platform::parent_directory(executable);
  std::optional<platform::created_file> file =
      platform::create_unique_file(folder, kTemporaryPrefix, platform::file_use::program, os);
  if (!file) {
    return fail("update " + named.version + " not staged: the launcher's folder cannot be written");
  }
  auto discard = [&](outcome result) {
    platform::remove_file(file->path, os);
    return result;
  };

  auto started = std::chrono::steady_clock::now();
  streamed got = fetch_to(
      named.url, named.size,
      [&](std::string_view piece) { return platform::write_all(file->handle, piece, os); }, fetch);
  bool closed = platform::close_file(file->handle, os);
  if (!got.ok) {
    if (got.over_limit) {
      return discard(refuse("the download of " + named.version + " is larger than the feed's " +
                            std::to_string(named.size) + " bytes"));
    }
    return discard(fail("the download of " + named.version + " after " + std::to_string(got.bytes) +
                        " bytes: " + got.error));
  }
  if (!closed)
    return discard(fail("update " + named.version + " not staged: the file cannot be written"));
  if (got.bytes != named.size) {
    return discard(refuse("the download of " + named.version + " is " + std::to_string(got.bytes) +
                          " bytes, not the feed's " + std::to_string(named.size)));
  }
  // The digest of what is on disk, not of what went by.
  std::optional<std::string> written = platform::read_file(file->path, os);
  if (!written || written->size() != named.size) {
    return discard(fail("update " + named.version + " not staged: the file cannot be read back"));
  }
  if (platform::sha256_hex(*written) != named.sha256) {
    return discard(refuse("the download of " + named.version + " does not have the feed's sha256"));
  }
  if (!platform::replace_running_executable(file->path, executable, os)) {
    return discard(
        fail("update " + named.version + " not staged: the launcher cannot be replaced"));
  }
  log::info("update " + named.version + " downloaded and checked: " + std::to_string(named.size) +
            " bytes in " + std::to_string(base::milliseconds_since(started)) + " ms");
  log::info("update " + named.version + " staged; used at the next start");
  return outcome::staged;
}

}  // namespace

outcome check_for_update(const update_settings& settings, const std::string& executable,
                         const std::string& stamp, std::chrono::system_clock::time_point now,
                         platform::system& os) {
  if (settings.feed.empty()) return outcome::off;
  std::optional<std::string> key = decode_public_key(settings.public_key);
  if (!key) {
    log::warning("update check off: the release key is not 32 bytes of base64");
    return outcome::off;
  }
  if (!due(stamp, now, os)) return outcome::not_due;

  log::info("update check started: feed at " + log::origin_of(settings.feed));
  fetched feed = fetch_text(settings.feed, kFeedLimit, settings.fetch);
  if (!feed.ok) {
    if (feed.over_limit) return refuse("the feed is over 64 KiB");
    return fail("the feed: " + feed.error);
  }
  fetched signature = fetch_text(settings.feed + ".sig", kSignatureLimit, settings.fetch);
  if (!signature.ok) return refuse("no signature: " + signature.error);

  std::variant<release, refusal> read =
      read_feed(feed.body, signature.body, *key, settings.platform, now);
  if (auto* refused = std::get_if<refusal>(&read)) return refuse(refused->reason);
  const release& named = std::get<release>(read);
  std::optional<std::strong_ordering> compared = compare_versions(named.version, settings.version);
  if (!compared) return fail("our own version " + settings.version + " is not dotted numbers");
  std::strong_ordering order = *compared;
  if (order == std::strong_ordering::equal) {
    log::info("update: " + settings.version + " is current");
    move_stamp(stamp, now, os);
    return outcome::current;
  }
  if (order == std::strong_ordering::less) {
    return refuse("the feed's version " + named.version + " is older than " + settings.version);
  }
  log::info("update " + named.version + " found: " + std::to_string(named.size) + " bytes");
  outcome staged = stage(named, executable, settings.fetch, os);
  if (staged == outcome::staged) move_stamp(stamp, now, os);
  return staged;
}

void start_update_check(update_settings settings, const std::string& folder) {
  if (settings.feed.empty()) return;
  // Through the system, which gives no thread rather than throwing when none can be had.
  bool started =
      platform::start_detached(platform::real_system(), [settings = std::move(settings), folder] {
        std::optional<std::string> executable = platform::running_executable();
        if (!executable) {
          log::warning("update check failed: the launcher's own path is unknown");
          return;
        }
        check_for_update(settings, *executable, platform::join_path(folder, kStampFileName),
                         std::chrono::system_clock::now());
      });
  if (!started) log::warning("update check failed: no thread to run it on");
}

void remove_previous_image(const std::string& executable, platform::system& os) {
  std::string previous = platform::previous_image_path(executable);
  if (!platform::path_exists(previous)) return;
  if (platform::remove_file(previous, os)) {
    log::info("update: the previous launcher image removed");
  } else {
    log::warning("update: the previous launcher image cannot be removed");
  }
}

}  // namespace kv::update
