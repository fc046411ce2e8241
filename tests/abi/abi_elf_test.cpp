// The binary interface of libvantrell.so as built: its dynamic symbol table
// defines the 24 DD functions and nothing else, and it is named by its
// SONAME libvantrell.so.1, the file the usual links lead to.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_exports.h"
#include "support/library.h"
#include "support/process.h"

namespace {

// Reads the built library as raw bytes and checks its SONAME, its links and its exported symbols.
// ReadElf returns the file's bytes, or none if they are not ELF, and each test asserts on that
// before it looks at the class byte. That byte picks the 32-bit or 64-bit header types for the two
// templates, which walk the section headers to the dynamic symbol table or the dynamic section.
// The strings of both are found through the string table that the section links to.
struct DynamicSymbol {
    std::string name;
    unsigned type;
    unsigned binding;
};

std::vector<unsigned char> ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The symbols that the file defines for other objects: global or weak, not
// undefined, from .dynsym.
template <typename Ehdr, typename Shdr, typename Sym>
std::vector<DynamicSymbol> DefinedDynamicSymbols(const std::vector<unsigned char> &file) {
    std::vector<DynamicSymbol> out;
    auto *eh = reinterpret_cast<const Ehdr *>(file.data());
    // Without a section header table, or with one that runs past the end of the file, the result
    // is empty, which fails the comparison with the expected names.
    if (eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Shdr) > file.size()) return out;
    auto *sh = reinterpret_cast<const Shdr *>(file.data() + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        // sh_link is the index of the section that holds this table's strings; st_name is an
        // offset into that section.
        const Shdr &strtab = sh[sh[i].sh_link];
        auto *syms = reinterpret_cast<const Sym *>(file.data() + sh[i].sh_offset);
        const size_t n = sh[i].sh_size / sizeof(Sym);
        for (size_t k = 0; k < n; ++k) {
            const Sym &s = syms[k];
            // st_info packs two values: 0x12 gives binding 1 (global) and type 2 (function).
            const unsigned binding = s.st_info >> 4, type = s.st_info & 0xf;
            // Undefined entries are what the library itself needs from others, so they are not
            // exports.
            if (s.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
            out.push_back({reinterpret_cast<const char *>(file.data() + strtab.sh_offset + s.st_name), type,
                           binding});
        }
    }
    return out;
}

// DT_SONAME of the file, or "" when it has none.
template <typename Ehdr, typename Shdr, typename Dyn>
std::string Soname(const std::vector<unsigned char> &file) {
    auto *eh = reinterpret_cast<const Ehdr *>(file.data());
    if (eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Shdr) > file.size()) return "";
    auto *sh = reinterpret_cast<const Shdr *>(file.data() + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNAMIC) continue;
        const Shdr &strtab = sh[sh[i].sh_link];
        auto *dyn = reinterpret_cast<const Dyn *>(file.data() + sh[i].sh_offset);
        // DT_NULL ends the list, and the section may hold spare entries after it, so the size
        // alone is not the limit.
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Dyn) && dyn[k].d_tag != DT_NULL; ++k)
            if (dyn[k].d_tag == DT_SONAME)
                return reinterpret_cast<const char *>(file.data() + strtab.sh_offset + dyn[k].d_un.d_val);
    }
    return "";
}

// The library is looked for beside the test program, so the result does not depend on the current
// directory.
std::filesystem::path LibraryDir() { return std::filesystem::path(support::ExecutablePath()).parent_path(); }

std::vector<unsigned char> ReadElf(const std::filesystem::path &path) {
    std::vector<unsigned char> file = ReadAll(path.string());
    // The 64-bit header is the larger one (64 bytes against 52), so a file that passes can be read
    // with either header type.
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) file.clear();
    return file;
}

TEST(LibraryImage, IsNamedByItsSonameAndTheLinksLeadToOneFile) {
    const std::filesystem::path link = LibraryDir() / support::kLibraryName;
    const std::vector<unsigned char> file = ReadElf(link);
    ASSERT_FALSE(file.empty()) << link << " is not a readable ELF file";
    const std::string soname = file[EI_CLASS] == ELFCLASS64 ? Soname<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(file)
                                                            : Soname<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(file);
    EXPECT_EQ("libvantrell.so.1", soname);

    // libvantrell.so (for the linker) and libvantrell.so.1 (for the loader)
    // are links to the one versioned file.
    const std::filesystem::path runtime = LibraryDir() / "libvantrell.so.1";
    // is_symlink looks at the link itself, while equivalent below follows both links and compares
    // the files they reach.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_symlink(runtime));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(link, runtime, ec)) << ec.message();
    // The prefix with its final dot is 17 characters long, so the real file must carry more
    // version digits after "libvantrell.so.1". On an error canonical gives an empty path, which
    // fails here too.
    EXPECT_EQ("libvantrell.so.1.", std::filesystem::canonical(runtime, ec).filename().string().substr(0, 17));
}

TEST(LibraryImage, DynamicSymbolTableDefinesExactlyTheTwentyFourFunctions) {
    const std::filesystem::path path = LibraryDir() / support::kLibraryName;
    const std::vector<unsigned char> file = ReadElf(path);
    ASSERT_FALSE(file.empty()) << path << " is not a readable ELF file";

    std::vector<DynamicSymbol> symbols =
        file[EI_CLASS] == ELFCLASS64 ? DefinedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file)
                                     : DefinedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file);
    // The symbol table has no useful order. Comparing by bytes gives the ASCII order in which
    // kExpectedExports is written.
    std::sort(symbols.begin(), symbols.end(),
              [](const DynamicSymbol &a, const DynamicSymbol &b) { return a.name < b.name; });

    std::vector<std::string> names;
    for (const DynamicSymbol &s : symbols) {
        names.push_back(s.name);
        EXPECT_EQ(unsigned(STT_FUNC), s.type) << s.name << " is not a function";
        EXPECT_EQ(unsigned(STB_GLOBAL), s.binding) << s.name << " is not a global symbol";
    }
    // Comparing whole lists catches a missing, an extra and a repeated name alike.
    const std::vector<std::string> expected(std::begin(vtt::kExpectedExports), std::end(vtt::kExpectedExports));
    EXPECT_EQ(expected, names);
}

} // namespace
