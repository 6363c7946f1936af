#include "platform/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/owner_only.h"

namespace kv::log {
namespace {

// 2026-12-31T13:50:14.123+03:00 [warning] [4711] text
constexpr char kPattern[] = "%Y-%m-%dT%H:%M:%S.%e%z [%l] [%t] %v";
// Lines kept from the start until the file is open: start-up writes a handful.
constexpr std::size_t kEarlyLines = 200;

using file_sink = spdlog::sinks::rotating_file_sink_st;

// Every sink is used under `mu` only, so the single-threaded sinks are enough.
struct state {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_st> early =
      std::make_shared<spdlog::sinks::ringbuffer_sink_st>(kEarlyLines);
  std::shared_ptr<spdlog::sinks::stderr_sink_st> standard_error;
  std::shared_ptr<file_sink> file;
  // Read by the file's own open handler, which runs with `mu` held (a rotation inside write()).
  std::atomic<void (*)(const std::string& directory)> open_observer{nullptr};
};

state& the_state() {
  static state* const shared = new state;  // never destroyed: threads may log until the end
  return *shared;
}

spdlog::level::level_enum spdlog_level(level severity) {
  switch (severity) {
    case level::info:
      return spdlog::level::info;
    case level::warning:
      return spdlog::level::warn;
    case level::error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

std::unique_ptr<spdlog::formatter> formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern);
}

// A line that cannot be written is dropped: the log never changes what the launcher does.
void put(spdlog::sinks::sink& sink, const spdlog::details::log_msg& message) {
  try {
    sink.log(message);
    sink.flush();
  } catch (const std::exception&) {
  }
}

std::shared_ptr<file_sink> open_file(const std::string& directory, std::size_t size_limit) {
  std::error_code error;
  std::filesystem::path folder(std::u8string(directory.begin(), directory.end()));
  if (!std::filesystem::is_directory(folder, error)) return nullptr;
  std::filesystem::path path = folder / kFileName;
  spdlog::file_event_handlers handlers;
  // Each file, the first and the one after every rotation, exists owner-only before spdlog opens
  // it, so no other account can open it even before the first line.
  std::u8string utf8 = path.u8string();
  handlers.before_open = [name = std::string(utf8.begin(), utf8.end())](const spdlog::filename_t&) {
    platform::make_owner_only_file(name);
  };
  // Whoever follows the file (the crash reports) learns of each one, the first and every new one
  // after a rotation.
  handlers.after_open = [directory](const spdlog::filename_t&, std::FILE*) {
    if (auto observer = the_state().open_observer.load()) observer(directory);
  };
  try {
    // The first argument is the path in the system's own encoding; one rotated file.
    auto sink = std::make_shared<file_sink>(path.native(), size_limit, 1, false, handlers);
    sink->set_formatter(formatter());
    return sink;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

void write(level severity, std::string_view message) {
  state& shared = the_state();
  spdlog::details::log_msg line("launcher", spdlog_level(severity),
                                spdlog::string_view_t(message.data(), message.size()));
  std::lock_guard lock(shared.mu);
  if (shared.early) put(*shared.early, line);
  if (shared.file) put(*shared.file, line);
  if (shared.standard_error) put(*shared.standard_error, line);
}

void write_to_standard_error(bool on) {
  state& shared = the_state();
  std::lock_guard lock(shared.mu);
  if (!on) {
    shared.standard_error.reset();
    return;
  }
  if (shared.standard_error) return;
  try {
    shared.standard_error = std::make_shared<spdlog::sinks::stderr_sink_st>();
    shared.standard_error->set_formatter(formatter());
  } catch (const std::exception&) {
    shared.standard_error.reset();
  }
}

bool open(const std::string& directory, std::size_t size_limit) {
  std::shared_ptr<file_sink> file = open_file(directory, size_limit);
  if (!file) return false;
  state& shared = the_state();
  std::lock_guard lock(shared.mu);
  if (shared.early) {
    try {
      for (const spdlog::details::log_msg_buffer& kept : shared.early->last_raw()) {
        put(*file, kept);
      }
    } catch (const std::exception&) {
    }
    shared.early.reset();
  }
  shared.file = std::move(file);
  return true;
}

void set_open_observer(void (*observer)(const std::string& directory)) {
  the_state().open_observer = observer;
}

std::string redacted_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    bool token = segment.size() == 48 &&
                 segment.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    out += token ? std::string_view("<token>") : segment;
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string origin_of(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view origin = url.substr(0, end);
  // A user name or password before the host is not part of the origin.
  std::size_t at = origin.rfind('@');
  if (at != std::string_view::npos) {
    return std::string(origin.substr(0, scheme + 3)) + std::string(origin.substr(at + 1));
  }
  return std::string(origin);
}

}  // namespace kv::log
