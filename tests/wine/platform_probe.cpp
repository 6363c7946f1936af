// The Windows platform layer checked on its own, under Wine (run_wine_tests.py runs it):
//
//   kv-platform-probe <work directory> <a DLL with the loader's entry points>
//
// prints one line per check, "ok <name>" or "fail <name>: <what>", and ends with status 0 when it
// could run at all. Started with "--child <report> ..." it is the program that start_process
// starts: it writes how it was started into <report>.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/owner_only.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/socket.h"
#include "platform/win32/wide.h"

namespace {

using namespace kv::platform;

struct probe_failure {
  std::string what;
};

void expect(bool condition, const std::string& what) {
  if (!condition) throw probe_failure{what};
}

template <typename T>
void expect_equal(const T& actual, const T& expected, const std::string& what) {
  if (!(actual == expected)) throw probe_failure{what};
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(to_wide(path).value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(to_wide(path).value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void write_whole(const std::string& path, const std::string& content) {
  auto file = create_unique_file(parent_directory(path), "w", file_use::data, real_system());
  expect(file.has_value(), "cannot create a file in " + parent_directory(path));
  expect(write_all(file->handle, content, real_system()) && close_file(file->handle, real_system()),
         "cannot write " + file->path);
  expect(rename_replace(file->path, path, real_system()), "cannot rename to " + path);
}

std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE search = ::FindFirstFileW(to_wide(join_path(directory, "*")).value().c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = to_utf8(entry.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return names;
}

bool all_digits_after(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::string module_path() {
  wchar_t path[MAX_PATH * 2];
  DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return to_utf8(std::wstring_view(path, length));
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// --- the checks --------------------------------------------------------------------------------

void check_text_conversion(const std::string&, const std::string&) {
  std::string text = "Каврона RP \xF0\x9F\x8E\xAE";  // Cyrillic and a character beyond the BMP
  auto wide = to_wide(text);
  expect(wide.has_value(), "valid UTF-8 refused");
  expect_equal(wide->size(), std::size_t{13}, "UTF-16 length (two units for U+1F3AE)");
  expect_equal(to_utf8(*wide), text, "round trip");
  expect(!to_wide("\xFF\xFE").has_value(), "invalid UTF-8 accepted");
  expect(to_wide("").has_value() && to_wide("")->empty(), "empty text");
}

void check_paths(const std::string&, const std::string&) {
  expect_equal(join_path("C:\\x", "y"), std::string("C:\\x\\y"), "join");
  expect_equal(join_path("C:\\x\\", "y"), std::string("C:\\x\\y"), "join after a separator");
  expect_equal(join_path("C:/x/", "y"), std::string("C:/x/y"), "join after a slash");
  expect_equal(parent_directory("C:\\x\\y"), std::string("C:\\x"), "parent");
  expect_equal(parent_directory("C:\\x"), std::string("C:\\"), "parent of a top directory");
  expect_equal(parent_directory("C:/x/y"), std::string("C:/x"), "parent with slashes");
  expect_equal(parent_directory("name"), std::string(), "parent of a bare name");
}

void check_directories(const std::string& work, const std::string&) {
  std::string chain =
      join_path(join_path(join_path(work, "Каталог с пробелом"), "второй"), "третий");
  expect(make_directories(chain, real_system()), "chain not created");
  expect(is_directory(chain), "chain missing afterwards");
  expect(make_directories(chain, real_system()), "an existing chain counts as failure");
  expect(make_directories(chain + "\\", real_system()), "a trailing separator counts as failure");
  std::string file = join_path(work, "файл");
  write_whole(file, "x");
  expect(!make_directories(join_path(file, "под"), real_system()),
         "a chain through a file succeeded");
  expect(!make_directories(file, real_system()), "a file counts as a directory");
}

void check_unique_files(const std::string& work, const std::string&) {
  std::string directory = join_path(work, "уникальные");
  expect(make_directories(directory, real_system()), "no directory");
  auto first = create_unique_file(directory, "tmp", file_use::program, real_system());
  auto second = create_unique_file(directory, "tmp", file_use::data, real_system());
  expect(first && second, "creation failed");
  expect(first->path != second->path, "the same name twice");
  expect(all_digits_after(first->path.substr(directory.size() + 1), "tmp"),
         "name is not tmp + digits: " + first->path);
  // Nobody else opens a file that is still being written.
  expect(!read_file(first->path, real_system()).has_value(),
         "the file being written could be opened");
  std::string content(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  expect(write_all(first->handle, content, real_system()), "write failed");
  expect(close_file(first->handle, real_system()) && close_file(second->handle, real_system()),
         "close failed");
  expect(read_file(first->path, real_system()) == content, "content read back differs");
  expect(read_file(second->path, real_system()) == std::string(), "the second file is not empty");
  expect(!read_file(join_path(directory, "нет такого"), real_system()).has_value(),
         "a missing file was read");
  expect(!read_file(directory, real_system()).has_value(), "a directory was read as a file");
  expect(!create_unique_file(join_path(directory, "нет"), "tmp", file_use::data, real_system())
              .has_value(),
         "a file was created in a missing directory");
}

void check_rename(const std::string& work, const std::string&) {
  std::string directory = join_path(work, "замена");
  expect(make_directories(directory, real_system()), "no directory");
  std::string target = join_path(directory, "цель файл");
  write_whole(target, "old");
  auto temporary = create_unique_file(directory, "install-", file_use::data, real_system());
  expect(temporary && write_all(temporary->handle, "new", real_system()) &&
             close_file(temporary->handle, real_system()),
         "no temporary file");
  expect(rename_replace(temporary->path, target, real_system()),
         "rename over an existing file failed");
  expect(read_file(target, real_system()) == std::string("new"),
         "target does not hold the new bytes");
  expect(!exists(temporary->path), "the temporary name is still there");
  std::string blocker = join_path(directory, "каталог");
  expect(make_directories(blocker, real_system()), "no directory to rename over");
  write_whole(join_path(directory, "ещё"), "more");
  expect(!rename_replace(join_path(directory, "ещё"), blocker, real_system()),
         "rename over a directory succeeded");
  expect(remove_file(target, real_system()) && !exists(target), "remove_file failed");
  expect(!remove_file(target, real_system()), "removing a missing file reported success");
}

void check_remove_tree(const std::string& work, const std::string&) {
  std::string root = join_path(work, "дерево");
  std::string deep = join_path(join_path(root, "a b"), "в");
  expect(make_directories(deep, real_system()), "no tree");
  write_whole(join_path(deep, "файл"), "x");
  write_whole(join_path(root, "только чтение"), "y");
  ::SetFileAttributesW(to_wide(join_path(root, "только чтение")).value().c_str(),
                       FILE_ATTRIBUTE_READONLY);
  expect(remove_tree(root, real_system()), "remove_tree reported failure");
  expect(!exists(root), "the tree is still there");
  expect(remove_tree(root, real_system()), "a missing tree counts as failure");
}

void check_unique_directory(const std::string& work, const std::string&) {
  auto first = create_unique_directory(work, "session-", real_system());
  auto second = create_unique_directory(work, "session-", real_system());
  expect(first && second && *first != *second, "two session directories failed");
  expect(is_directory(*first) && entries_of(*first).empty(), "not a new empty directory");
  expect(all_digits_after(first->substr(work.size() + 1), "session-"), "name " + *first);
  expect(!create_unique_directory(join_path(work, "нет"), "session-", real_system()),
         "created in a missing parent");
}

void check_environment(const std::string&, const std::string&) {
  ::SetEnvironmentVariableW(L"KV_PROBE_Ж", L"значение");
  expect(environment_variable("KV_PROBE_Ж") == std::string("значение"), "value read back");
  expect(environment_variable("kv_probe_ж") == std::string("значение"), "names ignore case");
  std::wstring long_value(3000, L'ю');
  ::SetEnvironmentVariableW(L"KV_PROBE_LONG", long_value.c_str());
  expect(environment_variable("KV_PROBE_LONG") == to_utf8(long_value), "a long value");
  ::SetEnvironmentVariableW(L"KV_PROBE_EMPTY", L"");
  expect(environment_variable("KV_PROBE_EMPTY") == std::string(), "an empty value is not missing");
  expect(!environment_variable("KV_PROBE_UNSET").has_value(), "an unset variable has a value");
  bool listed = false;
  for (const std::string& entry : environment_entries()) listed |= entry == "KV_PROBE_Ж=значение";
  expect(listed, "the entry is not among environment_entries");

  wchar_t saved[1024];
  DWORD saved_length = ::GetEnvironmentVariableW(L"LocalAppData", saved, 1024);
  ::SetEnvironmentVariableW(L"LocalAppData", L"C:\\users\\Тест\\AppData\\Local");
  expect(user_cache_directory() == std::string("C:\\users\\Тест\\AppData\\Local"), "LocalAppData");
  ::SetEnvironmentVariableW(L"LocalAppData", L"relative\\dir");
  expect(!user_cache_directory().has_value(), "a relative LocalAppData is used");
  ::SetEnvironmentVariableW(L"LocalAppData", L"");
  expect(!user_cache_directory().has_value(), "an empty LocalAppData is used");
  ::SetEnvironmentVariableW(L"LocalAppData", nullptr);
  expect(!user_cache_directory().has_value(), "an unset LocalAppData is used");
  if (saved_length > 0 && saved_length < 1024) ::SetEnvironmentVariableW(L"LocalAppData", saved);
}

// The child writes its report, one item a line: program, then each argument, then the working
// directory, the three standard handles' kinds and whether output can be written, and then every
// environment entry.
int child_main(int count, wchar_t** items) {
  std::string report = to_utf8(items[2]);
  std::string text = "program=" + module_path() + "\n";
  for (int i = 3; i < count; ++i) text += "argument=" + escape(to_utf8(items[i])) + "\n";
  wchar_t directory[MAX_PATH * 2];
  DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 2, directory);
  text += "directory=" + to_utf8(std::wstring_view(directory, length)) + "\n";
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    bool console = ::GetConsoleMode(handle, &mode) != 0;
    text += "stream=" + std::to_string(::GetFileType(handle)) + (console ? " console" : "") + "\n";
  }
  DWORD written = 0;
  bool output_works = ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr);
  text += std::string("output-writable=") + (output_works ? "yes" : "no") + "\n";
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    text += "environment=" + to_utf8(entry) + "\n";
  }
  ::FreeEnvironmentStringsW(block);
  auto file = create_unique_file(parent_directory(report), "report", file_use::data, real_system());
  if (!file) return 1;
  write_all(file->handle, text, real_system());
  close_file(file->handle, real_system());
  rename_replace(file->path, report, real_system());
  auto release = environment_variable("KV_PROBE_RELEASE");
  if (release) {
    HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, to_wide(*release).value().c_str());
    if (event != nullptr) ::WaitForSingleObject(event, 20000);
  }
  return 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

void check_process(const std::string& work, const std::string&) {
  // The program lies in a directory with a blank; a program named by the path's first word
  // ("...\Program.exe") would run instead if the command line were read without quotes and without
  // an application name.
  std::string folder = join_path(work, "Program Files");
  expect(make_directories(folder, real_system()), "no program folder");
  std::string program = join_path(folder, "зонд программа.exe");
  std::string decoy = join_path(work, "Program.exe");
  std::string self = read_file(module_path(), real_system()).value();
  write_whole(program, self);
  write_whole(decoy, self);

  std::string directory = join_path(work, "рабочий каталог");
  expect(make_directories(directory, real_system()), "no working directory");
  std::string report = join_path(work, "report.txt");
  std::vector<std::string> arguments = {"--child",       report,      "a b", "quote\"inside",
                                        "back\\slash\\", "trail\\\\", "",    "Кириллица",
                                        "\\\"lead",      "tab\there"};
  std::vector<std::string> environment = {"Zeta=last letter first", "alpha=1", "=C:=C:\\",
                                          "Path=C:\\windows\\system32",
                                          "KV_WINDOW_CHANNEL=C:\\путь с пробелом\\window"};
  process_command command{program, arguments, directory, environment};
  auto started = start_process(command);
  expect(started.has_value(), "start_process failed");
  wait_for_exit(*started);
  auto text = read_file(report, real_system());
  expect(text.has_value(), "no report from the child");

  std::vector<std::string> expected = {"program=" + program};
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    expected.push_back("argument=" + escape(arguments[i]));
  }
  expected.push_back("directory=" + directory);
  // FILE_TYPE_CHAR (2): the null device, not a console and not a pipe.
  expected.insert(expected.end(), {"stream=2", "stream=2", "stream=2", "output-writable=yes"});
  for (const std::string& entry : environment) expected.push_back("environment=" + entry);
  std::vector<std::string> got = lines_of(*text);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expect(i < got.size() && got[i] == expected[i],
           "report line " + std::to_string(i + 1) + ": expected '" + expected[i] + "', got '" +
               (i < got.size() ? got[i] : std::string("(none)")) + "'");
  }
  // Wine's loader adds entries of its own after ours: WINEDATADIR, WINELOADER and the like, and
  // SystemDrive and SystemRoot when they are missing.
  for (std::size_t i = expected.size(); i < got.size(); ++i) {
    bool wine_own = got[i].rfind("environment=WINE", 0) == 0 ||
                    got[i].rfind("environment=SystemDrive=", 0) == 0 ||
                    got[i].rfind("environment=SystemRoot=", 0) == 0;
    expect(wine_own, "the child saw a further entry: " + got[i]);
  }

  process_command missing{join_path(work, "нет такой.exe"), {}, directory, environment};
  expect(!start_process(missing).has_value(), "a missing program was started");
}

void check_inheritance(const std::string& work, const std::string&) {
  // An inheritable pipe of ours: if the child got a copy of its write end, the pipe stays open
  // while the child runs; with only the null device's handles inherited, it breaks as soon as we
  // close our own write end. The child waits for our event before it ends.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  expect(::CreatePipe(&read_end, &write_end, &inheritable, 0) != 0, "no pipe");
  std::wstring release_name = L"kv-probe-release-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
  std::string report = join_path(work, "inherit.txt");
  std::vector<std::string> environment = environment_entries();
  environment.push_back("KV_PROBE_RELEASE=" + to_utf8(release_name));
  auto started = start_process({module_path(), {"--child", report}, work, environment});
  ::CloseHandle(write_end);
  bool reported = false;
  for (int i = 0; i < 200 && !(reported = read_file(report, real_system()).has_value()); ++i)
    ::Sleep(50);
  DWORD available = 0;
  bool open = ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) != 0;
  DWORD error = ::GetLastError();
  ::SetEvent(release);
  if (started) wait_for_exit(*started);
  ::CloseHandle(release);
  ::CloseHandle(read_end);
  expect(started.has_value(), "start_process failed");
  expect(reported, "no report from the child");
  expect(!open && error == ERROR_BROKEN_PIPE, "the child holds a copy of our pipe");
}

void check_socket(const std::string&, const std::string&) {
  auto first = listen_loopback(0);
  expect(first.has_value(), "no listening socket on an ephemeral port");
  std::uint16_t port = local_port(*first);
  expect(port != 0, "no port");
  expect(!listen_loopback(port).has_value(), "a second socket took the same address");
  close_socket(*first);
  auto again = listen_loopback(port);
  expect(again.has_value(), "the address is not free after close_socket");
  close_socket(*again);
}

void check_digest_and_random(const std::string&, const std::string&) {
  expect_equal(sha256_hex(""),
               std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
               "digest of the empty text");
  expect_equal(sha256_hex("abc"),
               std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
               "digest of abc");
  expect_equal(sha256_hex(std::string(1000000, 'a')),
               std::string("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
               "digest of a million a");
  std::uint8_t a[32] = {}, b[32] = {};
  expect(random_bytes(a) && random_bytes(b), "random source failed");
  expect(std::memcmp(a, b, sizeof a) != 0, "two draws are equal");
  expect(random_bytes(std::span<std::uint8_t>()), "an empty draw failed");
}

void check_library(const std::string& work, const std::string& loader) {
  std::string copy = join_path(join_path(work, "Библиотеки"), "загрузчик.dll");
  expect(make_directories(parent_directory(copy), real_system()), "no library folder");
  write_whole(copy, read_file(loader, real_system()).value());
  auto library = load_library(copy);
  expect(library.has_value(), "the library was not loaded by its full path");
  expect(find_function(*library, "GetAvailableCoreWebView2BrowserVersionString") != nullptr &&
             find_function(*library, "CreateCoreWebView2EnvironmentWithOptions") != nullptr,
         "entry points not found");
  expect(find_function(*library, "NoSuchFunction") == nullptr, "a missing entry point was found");
  expect(!load_library("загрузчик.dll").has_value(), "a bare name was loaded");
  expect(!load_library("Библиотеки\\загрузчик.dll").has_value(), "a relative path was loaded");
  expect(!load_library(join_path(work, "нет.dll")).has_value(), "a missing library was loaded");
}

// make_owner_only_file on a new and on an existing file. Wine cannot show the DACL it set (it
// reads back one made from the Unix mode), so only the calls and the content are checked here.
void check_owner_only(const std::string& work, const std::string&) {
  std::string created = join_path(work, "только владелец.log");
  expect(make_owner_only_file(created), "a new file was not made");
  std::string existing = join_path(work, "уже есть.log");
  write_whole(existing, "строка\n");
  expect(make_owner_only_file(existing), "an existing file was not restricted");
  expect_equal(read_file(existing, real_system()).value(), std::string("строка\n"),
               "the existing file's content");
}

}  // namespace

int wmain(int count, wchar_t** items) {
  if (count >= 3 && std::wstring_view(items[1]) == L"--child") return child_main(count, items);
  if (count != 3) {
    std::fputs("usage: kv-platform-probe <work directory> <loader DLL>\n", stderr);
    return 2;
  }
  std::string work = to_utf8(items[1]);
  std::string loader = to_utf8(items[2]);
  const std::vector<
      std::pair<const char*, std::function<void(const std::string&, const std::string&)>>>
      checks = {
          {"text_conversion", check_text_conversion},
          {"paths", check_paths},
          {"directories", check_directories},
          {"unique_files", check_unique_files},
          {"rename", check_rename},
          {"remove_tree", check_remove_tree},
          {"unique_directory", check_unique_directory},
          {"environment", check_environment},
          {"process", check_process},
          {"inheritance", check_inheritance},
          {"socket", check_socket},
          {"digest_and_random", check_digest_and_random},
          {"library", check_library},
          {"owner_only", check_owner_only},
      };
  for (const auto& [name, run] : checks) {
    std::string line;
    try {
      run(work, loader);
      line = std::string("ok ") + name + "\n";
    } catch (const probe_failure& failure) {
      line = std::string("fail ") + name + ": " + failure.what + "\n";
    } catch (const std::exception& error) {
      line = std::string("fail ") + name + ": exception " + error.what() + "\n";
    }
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                &written, nullptr);
  }
  return 0;
}
