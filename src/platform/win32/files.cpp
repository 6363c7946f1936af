#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/unique_name.h"
#include "platform/win32/wide.h"

namespace kv::platform {
namespace {

// ReadFile and WriteFile take a 32-bit count; whole files go through in pieces of this size.
constexpr DWORD kPiece = 1 << 20;

HANDLE handle_of(native_file file) {
  return reinterpret_cast<HANDLE>(file);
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

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  auto wide = to_wide(path);
  if (!wide) return std::nullopt;
  // Every sharing mode: a writer renaming a new file over this one is not held up by the read.
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> content;
  LARGE_INTEGER size{};
  if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &size) != 0) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    std::vector<char> buffer(kPiece);
    for (;;) {
      DWORD read = 0;
      if (::ReadFile(file, buffer.data(), kPiece, &read, nullptr) == 0) break;
      if (read == 0) {
        content = std::move(bytes);
        break;
      }
      bytes.append(buffer.data(), read);
    }
  }
  ::CloseHandle(file);
  return content;
}

bool make_directories(const std::string& path) {
  auto wide = to_wide(path);
  if (!wide || wide->empty()) return false;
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
      return false;
    }
  }
  return is_directory(target);
}

std::optional<created_file> create_unique_file(const std::string& directory,
                                               std::string_view prefix, file_use) {
  HANDLE file = INVALID_HANDLE_VALUE;
  auto path = create_under_unique_name(directory, prefix, [&](const std::string& candidate) {
    auto wide = to_wide(candidate);
    if (!wide) return creation::failed;
    // CREATE_NEW never opens an existing file; no sharing while it is written; not inherited.
    file = ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return creation::created;
    DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? creation::name_taken
                                                                       : creation::failed;
  });
  if (!path) return std::nullopt;
  return created_file{reinterpret_cast<native_file>(file), *path};
}

bool write_all(native_file file, std::string_view data) {
  while (!data.empty()) {
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), kPiece));
    DWORD written = 0;
    if (::WriteFile(handle_of(file), data.data(), piece, &written, nullptr) == 0 || written == 0) {
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

bool close_file(native_file file) {
  return ::CloseHandle(handle_of(file)) != 0;
}

bool rename_replace(const std::string& from, const std::string& to) {
  auto wide_from = to_wide(from);
  auto wide_to = to_wide(to);
  return wide_from && wide_to &&
         ::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool path_exists(const std::string& path) {
  auto wide = to_wide(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool remove_file(const std::string& path) {
  auto wide = to_wide(path);
  return wide && ::DeleteFileW(wide->c_str()) != 0;
}

bool remove_tree(const std::string& path) {
  auto wide = to_wide(path);
  return wide && !wide->empty() && remove_tree_wide(without_trailing_separators(*wide));
}

std::optional<std::string> create_unique_directory(const std::string& directory,
                                                   std::string_view prefix) {
  return create_under_unique_name(directory, prefix, [](const std::string& candidate) {
    auto wide = to_wide(candidate);
    if (!wide) return creation::failed;
    if (::CreateDirectoryW(wide->c_str(), nullptr) != 0) return creation::created;
    return ::GetLastError() == ERROR_ALREADY_EXISTS ? creation::name_taken : creation::failed;
  });
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  path.append(name);
  return path;
}

std::string parent_directory(std::string_view path) {
  std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return "";
  // The root keeps its separator: "C:\" and "\", never "C:" (the drive's current directory).
  if (slash == 0 || (slash == 2 && path[1] == ':')) return std::string(path.substr(0, slash + 1));
  return std::string(path.substr(0, slash));
}

}  // namespace kv::platform
