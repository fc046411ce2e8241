// POSIX: the caller's memory read by the kernel on the spy's behalf, so
// that an address that is not mapped gives an error instead of SIGSEGV.
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

#include "spy_os.h"

namespace spy::os {

bool CopyOwnMemory(uintptr_t address, void *into, size_t n) {
    if (n == 0) return true;
    if (address == 0) return false;
    iovec local{into, n}, remote{reinterpret_cast<void *>(address), n};
    // A partial copy means the range runs into unmapped memory.
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(n)) return true;
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
    // Where that call is not allowed (a seccomp filter), write() checks the
    // range instead: it fails with EFAULT rather than faulting.
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = true;
    auto *out = static_cast<char *>(into);
    for (size_t done = 0; ok && done < n;) {
        const size_t chunk = n - done < 4096 ? n - done : 4096; // within a pipe's buffer
        const ssize_t w = write(fds[1], reinterpret_cast<const char *>(address) + done, chunk);
        ok = w == static_cast<ssize_t>(chunk) && read(fds[0], out + done, chunk) == w;
        done += chunk;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

} // namespace spy::os
