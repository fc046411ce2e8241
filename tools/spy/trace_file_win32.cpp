// Win32: the trace file is opened with FILE_FLAG_OPEN_REPARSE_POINT, so a
// symlink or junction at the name is opened itself and then refused rather
// than followed; a new file gets a DACL for this process's user alone; an
// existing one must be a disk file of this user's with one name.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <memory>
#include <vector>

#include "spy_os.h"

namespace spy::os {
namespace {

struct HandleCloser {
    void operator()(void *h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// This process's user; empty when it cannot be told.
std::vector<unsigned char> UserSid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size == 0 || !GetTokenInformation(raw, TokenUser, info.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
    std::vector<unsigned char> out(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
    return out;
}

std::string ErrorText(DWORD code) { return "error " + std::to_string(code); }

} // namespace

std::FILE *OpenTraceFile(const std::string &path, std::string &why) {
    const std::vector<unsigned char> user = UserSid();
    if (user.empty()) {
        why = "this process's user cannot be told";
        return nullptr;
    }
    // Full access for the user alone, not inherited from the folder.
    std::vector<unsigned char> aclBytes(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + user.size());
    auto *acl = reinterpret_cast<ACL *>(aclBytes.data());
    SECURITY_DESCRIPTOR sd;
    if (!InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, const_cast<unsigned char *>(user.data())) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        why = "an owner-only file cannot be described (" + ErrorText(GetLastError()) + ")";
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    const DWORD access = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE raw = CreateFileA(path.c_str(), access, share, &sa, CREATE_NEW, flags, nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
        raw = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        why = "it cannot be opened (" + ErrorText(GetLastError()) + ")";
        return nullptr;
    }
    Handle file(raw);
    BY_HANDLE_FILE_INFORMATION info;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR ownerSd = nullptr;
    if (GetFileType(raw) != FILE_TYPE_DISK)
        why = "it is not a regular file";
    else if (!GetFileInformationByHandle(raw, &info))
        why = "it cannot be examined (" + ErrorText(GetLastError()) + ")";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        why = "it is a symbolic link or another reparse point";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        why = "it is a folder";
    else if (info.nNumberOfLinks != 1)
        why = "it has other names (hard links)";
    else if (GetSecurityInfo(raw, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                             &ownerSd) != ERROR_SUCCESS)
        why = "its owner cannot be told";
    else if (!EqualSid(owner, const_cast<unsigned char *>(user.data())))
        why = "it belongs to another user";
    if (ownerSd) LocalFree(ownerSd);
    if (!why.empty()) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(raw), _O_RDWR | _O_APPEND | _O_BINARY);
    if (fd < 0) {
        why = "it cannot be opened as a stream";
        return nullptr;
    }
    file.release(); // the descriptor owns it now
    if (std::FILE *f = _fdopen(fd, "ab")) return f;
    _close(fd);
    why = "it cannot be opened as a stream";
    return nullptr;
}

bool AppendToTrace(std::FILE *f, const char *data, size_t n) {
    // An offset of all ones is the file's end at the write, as an append-only
    // handle would write; the system keeps concurrent writes whole.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    while (n > 0) {
        const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD done = 0;
        OVERLAPPED atEnd{};
        atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFFu;
        if (!WriteFile(h, data, chunk, &done, disk ? &atEnd : nullptr) || done == 0) return false;
        data += done;
        n -= done;
    }
    return true;
}

} // namespace spy::os
