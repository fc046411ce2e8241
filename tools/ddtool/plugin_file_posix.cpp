// POSIX side of what ddtool tells about a plug-in file: the loader's reason
// for refusing it, and the names it exports, read from the ELF file itself.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ddtool.h"

namespace ddtool {
namespace {

// The file mapped read-only for the life of the object.
struct Mapped {
    // Stays null, with size 0, when the file cannot be opened, is not regular, is empty or cannot
    // be mapped; Has then refuses each non-empty range, so callers test with Has.
    const unsigned char *data = nullptr;
    size_t size = 0;
    explicit Mapped(const std::string &path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        // mmap refuses a length of zero, so an empty file is left unmapped here.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) data = static_cast<const unsigned char *>(p), size = static_cast<size_t>(st.st_size);
        }
        // The mapping outlives the descriptor, so it can be closed at once.
        close(fd);
    }
    ~Mapped() {
        if (data) munmap(const_cast<unsigned char *>(data), size);
    }
    // The subtraction keeps huge offsets from the file from wrapping: with size 100, offset 90 and
    // n 20 the test is 20 <= 10, which fails.
    bool Has(uint64_t offset, uint64_t n) const { return offset <= size && n <= size - offset; }
};

// A loadable segment that lies past the end of the file: the dynamic loader
// would map it anyway and the first touch would raise SIGBUS, so the library
// refuses such a file without loading it, and so does ddtool.
template <typename Ehdr, typename Phdr> bool CutShort(const Mapped &m) {
    // A file too short for its own header is not called cut short; the loader gives its own reason
    // for it.
    if (!m.Has(0, sizeof(Ehdr))) return false;
    Ehdr eh;
    // Copied out instead of read through a cast pointer, since offsets in the file need not be
    // aligned for the struct.
    std::memcpy(&eh, m.data, sizeof eh);
    if (eh.e_phentsize != sizeof(Phdr)) return false;
    // A program header table that runs past the end is itself a sign of a cut file.
    if (!m.Has(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Phdr))) return true;
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        std::memcpy(&ph, m.data + eh.e_phoff + i * sizeof(Phdr), sizeof ph);
        // p_filesz counts, not p_memsz: zero-filled data takes memory but no bytes in the file.
        if (ph.p_type == PT_LOAD && !m.Has(ph.p_offset, ph.p_filesz)) return true;
    }
    return false;
}

// Appends the defined names of the first usable dynamic symbol table to `out`; false when there is
// none or a table lies outside the file.
template <typename Ehdr, typename Shdr, typename Sym>
bool DynamicNames(const Mapped &m, std::vector<std::string> &out) {
    Ehdr eh;
    std::memcpy(&eh, m.data, sizeof eh);
    if (eh.e_shentsize != sizeof(Shdr) || !m.Has(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Shdr)))
        return false;
    auto section = [&](uint32_t i) {
        Shdr sh;
        std::memcpy(&sh, m.data + eh.e_shoff + i * sizeof(Shdr), sizeof sh);
        return sh;
    };
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        const Shdr sym = section(i);
        // sh_link is the index of the section with this table's strings, so it must be a valid
        // index before section() reads it.
        if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh.e_shnum) continue;
        const Shdr str = section(sym.sh_link);
        if (!m.Has(sym.sh_offset, sym.sh_size) || !m.Has(str.sh_offset, str.sh_size)) return false;
        // A partial entry at the end is skipped: 50 bytes of 24-byte symbols give entries at 0 and
        // 24, as 48 + 24 exceeds 50.
        for (uint64_t at = sym.sh_offset; at + sizeof(Sym) <= sym.sh_offset + sym.sh_size; at += sizeof(Sym)) {
            Sym s;
            std::memcpy(&s, m.data + at, sizeof s);
            // Undefined symbols are what the file imports, and a zero st_name means no name.
            if (s.st_shndx == SHN_UNDEF || s.st_name == 0 || s.st_name >= str.sh_size) continue;
            const char *name = reinterpret_cast<const char *>(m.data + str.sh_offset + s.st_name);
            // The length is bounded by the string table, so a name without its terminator ends
            // there.
            out.emplace_back(name, strnlen(name, str.sh_size - s.st_name));
        }
        return true;
    }
    return false;
}

// Asking for the whole ident also covers the EI_CLASS byte that callers read next.
bool IsElf(const Mapped &m) {
    return m.Has(0, EI_NIDENT) && std::memcmp(m.data, ELFMAG, SELFMAG) == 0;
}

} // namespace

std::string LoadFailure(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string("cannot be looked at: ") + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a folder, not a library file";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    {
        const Mapped m(path);
        if (IsElf(m)) {
            const bool cut = m.data[EI_CLASS] == ELFCLASS64 ? CutShort<Elf64_Ehdr, Elf64_Phdr>(m)
                                                            : CutShort<Elf32_Ehdr, Elf32_Phdr>(m);
            if (cut) return "an ELF file cut short: a segment lies past its end (an unfinished copy?)";
        }
    }
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // Read once and kept: dlerror clears its message when called, and it may return null.
        const char *why = dlerror();
        std::string said = std::string("the loader says: ") + (why ? why : "(no reason given)");
        if (const std::string note = OtherBitnessNote(ImageBits(path)); !note.empty()) said += "\n          " + note;
        return said;
    }
    dlclose(lib);
    return "loads when ddtool tries it now: it may have changed since the library's scan";
}

bool ExportedNames(const std::string &path, std::vector<std::string> &out) {
    const Mapped m(path);
    if (!IsElf(m)) return false;
    return m.data[EI_CLASS] == ELFCLASS64 ? DynamicNames<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(m, out)
                                          : DynamicNames<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(m, out);
}

int ImageBits(const std::string &path) {
    const Mapped m(path);
    if (!IsElf(m)) return 0;
    return m.data[EI_CLASS] == ELFCLASS64 ? 64 : m.data[EI_CLASS] == ELFCLASS32 ? 32 : 0;
}

} // namespace ddtool
