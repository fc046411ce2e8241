// The operating-system layer: everything the core needs from the platform.
// Two backends implement it, src/platform/win32/ and src/platform/posix/,
// one file per concern below under the same name in both; the build picks
// one backend (src/platform/sources.cmake). The core includes only this
// header and core_hooks.h (tools also tool_anchor.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt::os {

// Opaque kernel handle; null means "none".
using Handle = void *;

// ---- Thread's last error --------------------------------------------------
// What the library reports through the thread's last error. The backends
// give it the system's own code: Windows SetLastError (ERROR_INVALID_PARAMETER),
// POSIX a thread-local word and errno (EINVAL).
enum class Error : uint32_t {
    None,
    InvalidParameter,
    Other, // read back only: a code the system set, none of the above
};
void SetLastError(Error error);
Error LastError();

// ---- Time and scheduling --------------------------------------------------
void YieldThread();                 // give up the rest of the time slice
void SleepMs(uint32_t ms);
uint64_t MonotonicMs();       // milliseconds from an arbitrary start

// ---- Recursive lock (the per-process ProcessLock) -------------------------
// Storage lives in static memory; Create/Destroy bracket its use.
class RecursiveLock {
public:
    void Create();
    void Destroy();
    void Lock();
    void Unlock();

private:
    alignas(8) unsigned char storage_[64];
};

// ---- Named shared memory --------------------------------------------------
struct SharedBlock {
    void *view = nullptr; // the block, mapped read/write
    uint32_t size = 0;
    Handle object = nullptr; // what the backend keeps open for the view
};
// Creates or opens the block `name` (null: private to the process) of
// `size` bytes, zero-filled when new, and maps it read/write. `existed`
// tells whether another process had made it first. False on failure, with
// nothing left open.
bool SharedBlockOpen(const char *name, uint32_t size, SharedBlock &out,
                     bool &existed);
void SharedBlockClose(SharedBlock &block);

// ---- Wake events ----------------------------------------------------------
// A named object that waiters sleep on. Each Signal lets one present or
// future Wait return; signals are kept until a waiter takes them, so a
// signal given before the waiter sleeps is not lost.
Handle WakeEventOpen(const char *name); // null name: private; null on failure
void WakeEventSignal(Handle event);
bool WakeEventWait(Handle event, uint32_t timeoutMs); // false: ran out
void WakeEventClose(Handle event);

// ---- Process liveness -----------------------------------------------------
// Each attached process owns a token named by its ProcID that exists exactly
// as long as the process: the kernel drops it when the process ends, however
// it ends, so a reused OS process number cannot pass for a dead holder.
// With it the process takes a holder identity (HolderIdentity): what its
// semaphores' spin locks and counts carry, unique among the live processes
// of every installation whose processes share the semaphores' objects.
// False when either cannot be made, or another live process holds the
// ProcID's token.
bool ProcessTokenCreate(uint32_t procID);
void ProcessTokenRelease();
// The ProcID of the token this process holds, 0 when it holds none.
uint32_t ProcessTokenID();
// This process's holder identity, 0 when it has no token. Windows: drawn
// from a counter that every copy of the DLL shares, apart from the ProcIDs
// that each copy counts on its own; POSIX: the ProcID, since the semaphores'
// objects are kept apart per installation like everything else.
uint32_t HolderIdentity();
// Whether this process's other threads have all ended while it still runs
// library code: on Windows the system ends them before the detach at
// process exit. Always false on POSIX, where they run on.
bool OtherThreadsEnded();
// Whether the process that took `procID` at this installation is still
// running. Costs a system call.
bool ProcessAlive(uint32_t procID);
// Whether the process whose holder identity is `identity` still runs. A
// process that is only stopped (a debugger, Ctrl-Z) is alive. Costs a
// system call.
bool HolderAlive(uint32_t identity);

// ---- Started processes of both bitnesses -----------------------------------
// On 64-bit Windows the 32-bit and the 64-bit DLL are two files, so two lock
// tables: processes of both bitnesses started at once would each believe
// they hold the same drive. Every process that starts the library is listed
// in one block that both bitnesses open (fixed 32-bit fields), under a guard
// of their own; an entry counts while its holder identity is alive, so a
// process that ends, however it ends, stops counting at once. POSIX has one
// bitness per installation: the list is always empty and every start is
// admitted.
constexpr uint32_t kProgramNameBytes = 48;
struct StartedProcess {
    uint32_t pid;  // the system's process number
    uint32_t bits; // 32 or 64
    char program[kProgramNameBytes]; // the program file's name, without its folder
};
// This process's bitness: 32 or 64.
uint32_t ProcessBits();
// Holds the list's guard for a check and a change made as one step. Held()
// is false when the guard cannot be made (Busy() false) or a live process
// kept it for the whole wait (Busy() true).
class StartedListHold {
public:
    explicit StartedListHold(uint32_t timeoutMs);
    ~StartedListHold();
    StartedListHold(const StartedListHold &) = delete;
    StartedListHold &operator=(const StartedListHold &) = delete;
    bool Held() const { return held_; }
    bool Busy() const { return busy_; }

private:
    bool held_ = false, busy_ = false;
};
// The live started processes of the other bitness: their number, the first
// `max` of them copied to `out`. Read without the guard (for ddtool) the
// answer is one the list had a moment ago.
uint32_t OtherBitnessStarted(StartedProcess *out, uint32_t max);
// Lists this process as started; under the guard. False when the list
// cannot be had or is full of live processes.
bool StartedListAdd();
// Takes this process off the list; one store, no wait. Also done when the
// process token is released.
void StartedListRemove();

// ---- Threads of this process ---------------------------------------------
// A number for the calling thread, unique among this process's live
// threads and never 0. Cheap after the first call on a thread.
uint32_t CurrentThreadID();
// Whether the thread of this process numbered `thread` has ended (always
// true once OtherThreadsEnded, for every thread but the caller). A thread
// ended by TerminateThread counts as ended. Costs a system call.
bool ThreadEnded(uint32_t thread);

// ---- Plug-in libraries ----------------------------------------------------
Handle LibraryLoad(const char *path); // full path only; null on failure
void *LibrarySymbol(Handle library, const char *name);
void LibraryFree(Handle library);

// ---- Folders --------------------------------------------------------------
extern const char kDirSep;         // '\\' or '/'
extern const char kPluginPattern[]; // "SD*.dll" or "SD*.so"

// The system directory (Windows) or the folder of the loaded library file
// (POSIX). False if it cannot be found or does not fit.
bool SystemDirectory(char *buf, size_t size);
// Whether the library's own file is present in the system directory.
bool OwnLibraryPresent(const char *systemDir);
bool CurrentDirectory(char *buf, size_t size);
// Calls `found` with the name of every entry of `dir` that matches
// kPluginPattern, whatever its kind, in the platform's search order.
void ListPluginFiles(const char *dir, void (*found)(const char *name, void *ctx),
                     void *ctx);
// Whether two plug-in paths name the same file: ignoring letter case on
// Windows, exactly on POSIX.
bool PathsEqual(const char *a, const char *b);

} // namespace vt::os
