// The fatal-signal handler. Everything it calls is async-signal-safe (clock_gettime, gettid,
// open, read, write, close, signal, raise, and plain string scanning) except backtrace(), which is
// made safe enough by a first call at installation: that one loads libgcc's unwinder, the only part
// that allocates. The descriptor of the log file is opened beforehand, by report_crashes_to.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/crash.h"
#include "platform/crash_line.h"
#include "platform/log.h"

namespace kv::platform {
namespace {

std::atomic<int> log_descriptor{-1};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(descriptor, data, size);
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The log's own line start, in UTC.
void add_line_start(crash_line& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  line.add_line_start(utc_from_unix(now.tv_sec, now.tv_nsec),
                      static_cast<std::uint64_t>(::gettid()));
}

const char* signal_name(int number) {
  switch (number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

std::uintptr_t program_counter(void* context) {
  auto* user = static_cast<ucontext_t*>(context);
  if (user == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
  return 0;
#endif
}

// A hexadecimal number at `cursor`, which is left after it (strtoull may consult the locale).
std::uintptr_t parse_hex(char*& cursor) {
  std::uintptr_t value = 0;
  for (;; ++cursor) {
    char c = *cursor;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<std::uintptr_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    } else {
      return value;
    }
  }
}

// "<file name>+0x<offset in the file>" of the mapping that holds `address`, from
// /proc/self/maps read with plain read(2); "unknown" when none does.
void add_module(crash_line& line, std::uintptr_t address) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0 || address == 0) {
    if (maps >= 0) ::close(maps);
    line.add("unknown");
    return;
  }
  char chunk[4096];
  char entry[512];
  std::size_t used = 0;
  bool found = false;
  ssize_t got = 0;
  while (!found && (got = ::read(maps, chunk, sizeof chunk)) > 0) {
    for (ssize_t i = 0; i < got && !found; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof entry) entry[used++] = chunk[i];
        continue;
      }
      entry[used] = '\0';
      used = 0;
      // start-end perms offset dev inode path
      char* cursor = entry;
      std::uintptr_t start = parse_hex(cursor);
      if (*cursor == '-') ++cursor;
      std::uintptr_t end = parse_hex(cursor);
      if (address < start || address >= end) continue;
      while (*cursor == ' ') ++cursor;
      while (*cursor != ' ' && *cursor != '\0') ++cursor;  // permissions
      while (*cursor == ' ') ++cursor;
      std::uintptr_t offset = parse_hex(cursor);
      const char* path = std::strrchr(entry, ' ');
      const char* name = std::strrchr(entry, '/');
      line.add(name != nullptr ? name + 1 : (path != nullptr ? path + 1 : "anonymous"));
      line.add("+0x");
      line.add_number(address - start + offset, 16);
      found = true;
    }
  }
  ::close(maps);
  if (!found) line.add("unknown");
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  int descriptor = log_descriptor.load();
  if (descriptor >= 0) {
    crash_line line;
    add_line_start(line);
    line.add("crash: signal ");
    line.add_number(static_cast<std::uint64_t>(number));
    line.add(" (");
    line.add(signal_name(number));
    line.add(") at ");
    add_module(line, program_counter(context));
    if (info != nullptr && (number == SIGSEGV || number == SIGBUS)) {
      line.add(", address 0x");
      line.add_number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
    line.add("; backtrace:\n");
    write_all(descriptor, line.text, line.size);
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, descriptor);
  }
  // The handler was reset on entry (SA_RESETHAND): raised again, the signal ends the process as
  // it would have without us, once this handler returns.
  ::signal(number, SIG_DFL);
  ::raise(number);
}

}  // namespace

void install_crash_handler() {
  void* warm_up[4];
  ::backtrace(warm_up, 4);
  // Its own stack, so that a stack overflow of the main thread is still reported.
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
}

bool report_crashes_to(const std::string& directory) {
  std::string path = directory + "/" + log::kFileName;
  int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (descriptor < 0) return false;
  int previous = log_descriptor.exchange(descriptor);
  if (previous >= 0) ::close(previous);
  return true;
}

}  // namespace kv::platform
