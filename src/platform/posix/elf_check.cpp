// The test that an ELF file holds all that its loadable segments ask for.
#include "platform/posix/posix_names.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::os::posix {
namespace {

// The file's first page, read once: it holds the headers of any ordinary
// library, so the test costs one read. Anything past it is read where it is.
struct FileHead {
    int fd;
    unsigned char bytes[4096];
    size_t got;

    bool Read(void *out, size_t n, uint64_t offset) const {
        if (offset <= got && n <= got - offset) {
            std::memcpy(out, bytes + offset, n);
            return true;
        }
        return pread(fd, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    }
};

// Whether every loadable segment of an ELF file lies within the file. The
// dynamic loader maps segments without that test, and its first touch of a
// page past the end of a file cut short (a copy that did not finish) raises
// SIGBUS in the application. Files that are no ELF, or too short for their
// headers, are left to dlopen, which refuses them cleanly.
template <typename Ehdr, typename Phdr> bool SegmentsInside(const FileHead &head, uint64_t size) {
    Ehdr eh;
    if (!head.Read(&eh, sizeof eh, 0)) return true;
    if (eh.e_phentsize != sizeof(Phdr)) return true;
    const uint64_t table = static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr);
    if (eh.e_phoff > size || table > size - eh.e_phoff) return false;
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        if (!head.Read(&ph, sizeof ph, eh.e_phoff + i * sizeof(Phdr))) return false;
        if (ph.p_type == PT_LOAD && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset))
            return false;
    }
    return true;
}

} // namespace

bool SegmentsWithinFile(const char *path) {
    FileHead head;
    head.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (head.fd < 0) return true;
    struct stat st;
    bool whole = true;
    const ssize_t got = fstat(head.fd, &st) == 0 && S_ISREG(st.st_mode)
                            ? pread(head.fd, head.bytes, sizeof head.bytes, 0)
                            : -1;
    if (got >= EI_NIDENT && std::memcmp(head.bytes, ELFMAG, SELFMAG) == 0) {
        head.got = static_cast<size_t>(got);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (head.bytes[EI_CLASS] == ELFCLASS64) whole = SegmentsInside<Elf64_Ehdr, Elf64_Phdr>(head, size);
        else if (head.bytes[EI_CLASS] == ELFCLASS32) whole = SegmentsInside<Elf32_Ehdr, Elf32_Phdr>(head, size);
    }
    close(head.fd);
    return whole;
}

} // namespace vt::os::posix
