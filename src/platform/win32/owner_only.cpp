// std::filesystem::permissions only toggles the read-only attribute on Windows; the access rules
// of a file are its DACL, which a new file inherits from its folder. This one is written
// explicitly, at creation. (Wine keeps a file's security as its Unix mode bits and reads back a
// DACL made from them, so this is seen at work on Windows alone.)
#include "platform/owner_only.h"

#include <windows.h>

#include <aclapi.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/wide.h"

namespace kv::platform {
namespace {

// The process's user (TokenUser), in `storage`.
PSID process_user(std::vector<unsigned char>& storage) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  storage.resize(size);
  bool got = size > 0 && ::GetTokenInformation(token, TokenUser, storage.data(), size, &size);
  ::CloseHandle(token);
  return got ? reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid : nullptr;
}

}  // namespace

bool make_owner_only_file(const std::string& path) {
  std::optional<std::wstring> name = to_wide(path);
  if (!name) return false;
  std::vector<unsigned char> user_storage;
  PSID user = process_user(user_storage);
  if (user == nullptr || !::IsValidSid(user)) return false;

  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
  std::vector<unsigned char> acl_storage(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_storage.data());
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE file = ::CreateFileW(name->c_str(), READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool done = true;
  // The descriptor applies to a new file only; an existing one is given the same DACL.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    done = ::SetSecurityInfo(file, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
  }
  return ::CloseHandle(file) && done;
}

}  // namespace kv::platform
