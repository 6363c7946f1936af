#include "platform/native_system.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/winsock.h"

namespace kv::platform {
namespace {

// ReadFile and WriteFile take a 32-bit count; larger transfers go through in pieces of this size.
constexpr DWORD kPiece = 1 << 20;

// Windows reports a taken name in two ways and a time-out in its own words; the portable code
// compares with the generic conditions.
std::error_code windows_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

std::error_code last_error() {
  return windows_error(::GetLastError());
}

std::error_code last_socket_error() {
  return {::WSAGetLastError(), std::system_category()};
}

std::error_code no_path() {
  return std::make_error_code(std::errc::invalid_argument);
}

HANDLE handle_of(native_file file) {
  return reinterpret_cast<HANDLE>(file);
}

SOCKET socket_of(native_socket socket) {
  return static_cast<SOCKET>(socket);
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_directory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring without_trailing_separators(std::wstring path) {
  while (path.size() > 1 && is_separator(path.back())) path.pop_back();
  return path;
}

bool remove_tree_wide(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ::DeleteFileW(path.c_str()) != 0;

  // A junction or directory link is removed itself; what it points to is never entered.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry;
    HANDLE search = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        remove_tree_wide(path + L"\\" + entry.cFileName);
      } while (::FindNextFileW(search, &entry) != 0);
      ::FindClose(search);
    }
  }
  return ::RemoveDirectoryW(path.c_str()) != 0;
}

// Waits until `socket` is ready for `events` or `deadline` has passed.
std::error_code wait_for(SOCKET socket, SHORT events,
                         std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = events;
  int ready = ::WSAPoll(&entry, 1, static_cast<INT>(left.count()));
  if (ready == 0) return std::make_error_code(std::errc::timed_out);
  if (ready < 0) return last_socket_error();
  return {};
}

class windows_system final : public system {
 public:
  opened_file open_for_reading(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return failure{no_path()};
    // Every sharing mode: a writer renaming a new file over this one is not held up by the read.
    HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure{last_error()};
    LARGE_INTEGER size{};
    if (::GetFileType(file) != FILE_TYPE_DISK || ::GetFileSizeEx(file, &size) == 0) {
      ::CloseHandle(file);
      return failure{no_path()};
    }
    return {reinterpret_cast<native_file>(file), static_cast<std::uint64_t>(size.QuadPart), {}};
  }

  transfer read(native_file file, std::span<char> buffer) override {
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kPiece));
    DWORD got = 0;
    if (::ReadFile(handle_of(file), buffer.data(), piece, &got, nullptr) == 0) {
      return failure{last_error()};
    }
    return transfer{got, {}};
  }

  transfer read_at(native_file file, std::uint64_t offset, std::span<char> buffer) override {
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kPiece));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (::ReadFile(handle_of(file), buffer.data(), piece, &got, &at) == 0) {
      // Reading at or past the end of a synchronous file.
      if (::GetLastError() == ERROR_HANDLE_EOF) return transfer{0, {}};
      return failure{last_error()};
    }
    return transfer{got, {}};
  }

  opened_file create_file(const std::string& path, file_use) override {
    auto wide = to_wide(path);
    if (!wide) return failure{no_path()};
    // CREATE_NEW never opens an existing file; no sharing at all while it is open, so no other
    // program writes, renames or removes it; DELETE for the rename by this handle; not inherited.
    HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure{last_error()};
    return {reinterpret_cast<native_file>(file), 0, {}};
  }

  // A new file is the creator's alone by the folder's inherited access list; there are no
  // permission bits to set or copy.
  std::error_code set_permissions(native_file, file_use) override { return {}; }
  std::error_code copy_permissions(native_file, const std::string&) override { return {}; }

  transfer write(native_file file, std::string_view data) override {
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), kPiece));
    DWORD written = 0;
    if (::WriteFile(handle_of(file), data.data(), piece, &written, nullptr) == 0) {
      return failure{last_error()};
    }
    return transfer{written, {}};
  }

  std::error_code flush(native_file file) override {
    if (::FlushFileBuffers(handle_of(file)) == 0) return last_error();
    return {};
  }

  std::error_code close_file(native_file file) override {
    if (::CloseHandle(handle_of(file)) == 0) return last_error();
    return {};
  }

  std::error_code rename_replace(const std::string& from, const std::string& to) override {
    auto wide_from = to_wide(from);
    auto wide_to = to_wide(to);
    if (!wide_from || !wide_to) return no_path();
    if (::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
      return last_error();
    }
    return {};
  }

  std::error_code rename_open(native_file file, const std::string&,
                              const std::string& to) override {
    auto wide_to = to_wide(to);
    if (!wide_to) return no_path();
    // FILE_RENAME_INFO ends in the new name, of FileNameLength bytes.
    std::size_t name_bytes = wide_to->size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(wide_to->begin(), wide_to->end(), info->FileName);
    if (::SetFileInformationByHandle(handle_of(file), FileRenameInfo, info,
                                     static_cast<DWORD>(buffer.size())) == 0) {
      return last_error();
    }
    return {};
  }

  std::error_code exchange(const std::string&, const std::string&) override {
    return std::make_error_code(std::errc::operation_not_supported);
  }

  bool same_file(native_file file, const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return false;
    HANDLE named =
        ::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION open{}, at_path{};
    bool same = ::GetFileInformationByHandle(handle_of(file), &open) != 0 &&
                ::GetFileInformationByHandle(named, &at_path) != 0 &&
                open.dwVolumeSerialNumber == at_path.dwVolumeSerialNumber &&
                open.nFileIndexHigh == at_path.nFileIndexHigh &&
                open.nFileIndexLow == at_path.nFileIndexLow;
    ::CloseHandle(named);
    return same;
  }

  std::error_code list_directory(const std::string& path,
                                 std::vector<std::string>& names) override {
    auto wide = to_wide(path);
    if (!wide || wide->empty()) return no_path();
    names.clear();
    WIN32_FIND_DATAW entry;
    HANDLE search = ::FindFirstFileExW((without_trailing_separators(*wide) + L"\\*").c_str(),
                                       FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    std::error_code error;
    do {
      std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      names.push_back(to_utf8(name));
    } while (::FindNextFileW(search, &entry) != 0);
    if (::GetLastError() != ERROR_NO_MORE_FILES) error = last_error();
    ::FindClose(search);
    return error;
  }

  std::error_code remove_file(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return no_path();
    if (::DeleteFileW(wide->c_str()) == 0) return last_error();
    return {};
  }

  std::error_code make_directories(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide || wide->empty()) return no_path();
    std::wstring target = without_trailing_separators(*wide);

    // Walk up to the first directory that exists, then create the missing ones downwards.
    std::vector<std::wstring> missing;
    for (std::wstring current = target; !is_directory(current);) {
      missing.push_back(current);
      std::size_t cut = current.find_last_of(L"\\/");
      if (cut == std::wstring::npos || cut == 0) break;
      current = without_trailing_separators(current.substr(0, cut));
      if (current.size() == 2 && current[1] == L':') break;  // a drive's root exists or never will
    }
    for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
      if (::CreateDirectoryW(directory->c_str(), nullptr) == 0 &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return last_error();
      }
    }
    if (!is_directory(target)) return std::make_error_code(std::errc::not_a_directory);
    return {};
  }

  std::error_code create_directory(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return no_path();
    if (::CreateDirectoryW(wide->c_str(), nullptr) == 0) return last_error();
    return {};
  }

  std::error_code remove_tree(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide || wide->empty()) return no_path();
    if (remove_tree_wide(without_trailing_separators(*wide))) return {};
    // Some entry below was left; the last call's error need not be about it.
    std::error_code error = last_error();
    return error ? error : std::make_error_code(std::errc::directory_not_empty);
  }

  opened_socket open_udp(const std::string& address, std::uint16_t port) override {
    if (!winsock_started()) return failure{last_socket_error()};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = ::htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return failure{no_path()};
    // Never inherited by the programs the launcher starts.
    SOCKET udp =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (udp == INVALID_SOCKET) return failure{last_socket_error()};
    if (::connect(udp, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      std::error_code error = last_socket_error();
      ::closesocket(udp);
      return failure{error};
    }
    return {static_cast<native_socket>(udp), {}};
  }

  transfer send(native_socket socket, std::string_view data,
                std::chrono::steady_clock::time_point deadline) override {
    if (std::error_code error = wait_for(socket_of(socket), POLLWRNORM, deadline)) {
      return failure{error};
    }
    int sent = ::send(socket_of(socket), data.data(), static_cast<int>(data.size()), 0);
    if (sent == SOCKET_ERROR) return failure{last_socket_error()};
    return transfer{static_cast<std::size_t>(sent), {}};
  }

  transfer receive(native_socket socket, std::span<char> buffer,
                   std::chrono::steady_clock::time_point deadline) override {
    if (std::error_code error = wait_for(socket_of(socket), POLLRDNORM, deadline)) {
      return failure{error};
    }
    int got = ::recv(socket_of(socket), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got == SOCKET_ERROR) return failure{last_socket_error()};
    return transfer{static_cast<std::size_t>(got), {}};
  }

  void close_udp(native_socket socket) override { ::closesocket(socket_of(socket)); }
};

}  // namespace

system* make_native_system() {
  return new windows_system;
}

}  // namespace kv::platform
