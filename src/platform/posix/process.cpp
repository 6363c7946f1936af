#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

namespace kv::platform {
namespace {

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> result;
  result.reserve(items.size() + 1);
  for (std::string& item : items) result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::optional<native_process> start_process(const process_command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }

  bool ready =
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
      // Descriptors opened without close-on-exec (by a library, say) are not inherited either.
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  if (ready && !command.working_directory.empty()) {
    ready = posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str()) == 0;
  }
  // The program starts with no signal blocked and every signal at its default, whatever this
  // process ignores (SIGPIPE, for one).
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  ready =
      ready && posix_spawnattr_setsigmask(&attributes, &no_signals) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &all_signals) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

  std::optional<native_process> started;
  if (ready) {
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    std::vector<std::string> environment = command.environment;
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> environment_pointers = pointers(environment);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is named by its path, never searched for.
    if (posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv_pointers.data(),
                    environment_pointers.data()) == 0) {
      started = pid;
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

long process_id(native_process process) {
  return static_cast<long>(process);
}

void wait_for_exit(native_process process) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(process), &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kv::platform
