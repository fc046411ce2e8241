// Where the library's named kernel objects live, and who may use them.
//
// The DLL's shared section is one for the machine: a service and a desktop
// program that load the file share the lock table. The objects that guard
// it (the semaphores' wake events and blocks) and the liveness tokens that
// vouch for its entries must then be one for the machine too, so they go
// into the global namespace, "Global\<name>". Making an object there takes
// SeCreateGlobalPrivilege (services and administrators hold it), opening
// one that exists does not. A process that can do neither uses its own
// session's namespace, under the bare name: it then shares the objects only
// with processes of its session that fell back as well.
#include "platform/win32/win32_windows.h"

#include <sddl.h>

#include <cstdio>

namespace vt::os {
namespace {

// Every authenticated user, with the rights the library's own use takes:
// wait on and signal a wake event or token, take and release a mutex, read
// and write a block. No
// one but the owner gets more (no WRITE_DAC, no DELETE), so a program
// cannot lock another user's processes out of the objects.
constexpr char kSyncObjectAccess[] = "D:P(A;;0x00100002;;;AU)"; // SYNCHRONIZE | *_MODIFY_STATE
constexpr char kMappingAccess[] = "D:P(A;;0x00000006;;;AU)";    // SECTION_MAP_READ | SECTION_MAP_WRITE
constexpr char kMutexAccess[] = "D:P(A;;0x00100001;;;AU)";      // SYNCHRONIZE | MUTEX_MODIFY_STATE

// Null when the descriptor cannot be made: the object then gets the
// default one, which serves the creator's own user.
SECURITY_ATTRIBUTES *Attributes(SECURITY_ATTRIBUTES &sa, const char *sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr; // kept for the process's life
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr)) return nullptr;
    sa = SECURITY_ATTRIBUTES{sizeof sa, sd, FALSE};
    return &sa;
}

SECURITY_ATTRIBUTES *SyncObjectSecurity() {
    static SECURITY_ATTRIBUTES sa;
    static SECURITY_ATTRIBUTES *const made = Attributes(sa, kSyncObjectAccess);
    return made;
}

SECURITY_ATTRIBUTES *MutexSecurity() {
    static SECURITY_ATTRIBUTES sa;
    static SECURITY_ATTRIBUTES *const made = Attributes(sa, kMutexAccess);
    return made;
}

SECURITY_ATTRIBUTES *MappingSecurity() {
    static SECURITY_ATTRIBUTES sa;
    static SECURITY_ATTRIBUTES *const made = Attributes(sa, kMappingAccess);
    return made;
}

constexpr DWORD kSyncObjectRights = SYNCHRONIZE | EVENT_MODIFY_STATE; // SEMAPHORE_MODIFY_STATE is the same bit
constexpr DWORD kMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kMappingRights = FILE_MAP_READ | FILE_MAP_WRITE;

bool GlobalName(char (&buf)[MAX_PATH], const char *name) {
    const int n = std::snprintf(buf, sizeof buf, "Global\\%s", name);
    return n > 0 && static_cast<size_t>(n) < sizeof buf;
}

bool Absent(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Makes or opens `name` in one namespace. Creating an object that exists
// opens it, and says so, when the caller may have the rights the create
// asks for; otherwise (or without the right to create there at all) the
// create fails and the open finds what another process made.
template <class Create, class Open>
HANDLE MakeOrOpenIn(const char *name, bool &existed, Create create, Open open) {
    if (HANDLE h = create(name)) {
        existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
        return h;
    }
    if (HANDLE h = open(name)) {
        existed = true;
        return h;
    }
    return nullptr;
}

// The global object, else this session's; a null name makes a private one.
template <class Create, class Open>
HANDLE MakeOrOpen(const char *name, bool &existed, Create create, Open open) {
    existed = false;
    if (!name) return create(nullptr);
    char global[MAX_PATH];
    if (GlobalName(global, name))
        if (HANDLE h = MakeOrOpenIn(global, existed, create, open)) return h;
    return MakeOrOpenIn(name, existed, create, open);
}

// The global object, else this session's. On failure the last error is
// ERROR_FILE_NOT_FOUND only when the object is in neither namespace.
template <class Open> HANDLE OpenEither(const char *name, Open open) {
    char global[MAX_PATH];
    DWORD globalError = ERROR_FILE_NOT_FOUND;
    if (GlobalName(global, name)) {
        if (HANDLE h = open(global)) return h;
        globalError = ::GetLastError();
    }
    if (HANDLE h = open(name)) return h;
    const DWORD localError = ::GetLastError();
    ::SetLastError(!Absent(globalError) ? globalError : Absent(localError) ? ERROR_FILE_NOT_FOUND : localError);
    return nullptr;
}

} // namespace

HANDLE MakeSharedEvent(const char *name, bool manualReset, bool &existed) {
    return MakeOrOpen(
        name, existed,
        [manualReset](const char *n) {
            return CreateEventExA(n ? SyncObjectSecurity() : nullptr, n, manualReset ? CREATE_EVENT_MANUAL_RESET : 0,
                                  kSyncObjectRights);
        },
        [](const char *n) { return OpenEventA(kSyncObjectRights, FALSE, n); });
}

HANDLE MakeSharedSemaphore(const char *name, LONG initial, LONG maximum, bool &existed) {
    return MakeOrOpen(
        name, existed,
        [initial, maximum](const char *n) {
            return CreateSemaphoreExA(n ? SyncObjectSecurity() : nullptr, initial, maximum, n, 0, kSyncObjectRights);
        },
        [](const char *n) { return OpenSemaphoreA(kSyncObjectRights, FALSE, n); });
}

HANDLE MakeSharedMutex(const char *name, bool &existed) {
    return MakeOrOpen(
        name, existed,
        [](const char *n) { return CreateMutexExA(n ? MutexSecurity() : nullptr, n, 0, kMutexRights); },
        [](const char *n) { return OpenMutexA(kMutexRights, FALSE, n); });
}

HANDLE MakeSharedMapping(const char *name, DWORD size, bool &existed) {
    return MakeOrOpen(
        name, existed,
        [size](const char *n) {
            return CreateFileMappingA(INVALID_HANDLE_VALUE, n ? MappingSecurity() : nullptr, PAGE_READWRITE, 0, size, n);
        },
        [](const char *n) { return OpenFileMappingA(kMappingRights, FALSE, n); });
}

HANDLE OpenSharedEvent(const char *name) {
    return OpenEither(name, [](const char *n) { return OpenEventA(SYNCHRONIZE, FALSE, n); });
}

HANDLE OpenSharedMapping(const char *name) {
    return OpenEither(name, [](const char *n) { return OpenFileMappingA(kMappingRights, FALSE, n); });
}

} // namespace vt::os
