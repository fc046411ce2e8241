// The binary interface of vantrell.dll as built: export table, imports,
// shared section and version resource. Read from the file on disk, and the
// exports also through the loaded library.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_exports.h"
#include "support/process.h"

namespace {

// Checks the built DLL mostly by parsing its file, without the loader's help. PeFile reads the
// whole image and turns relative virtual addresses into file offsets through the section table.
// The LibraryImage fixture keeps one PeFile for the whole suite, and its SetUp stops a test whose
// image did not parse, so the test bodies can use the headers without asking. Two tests go through
// Windows instead: one loads the DLL to resolve its exports, the other reads the version resource.
std::string LibraryPath() {
    return (std::filesystem::path(support::ExecutablePath()).parent_path() / "vantrell.dll").string();
}

// The DLL's file image with the few lookups the checks need. The headers
// are PE32 or PE32+ (the 64-bit build): the file header and the section
// table are the same in both, the optional header differs in its widths.
class PeFile {
public:
    // Follows the chain from DOS header to PE signature, file header and optional header, and
    // stops at the first link that does not hold. file_ is then null, which is what Valid reports.
    explicit PeFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return;
        auto *dos = At<IMAGE_DOS_HEADER>(0);
        if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
        const size_t nt = static_cast<size_t>(dos->e_lfanew);
        auto *signature = At<DWORD>(nt);
        if (!signature || *signature != IMAGE_NT_SIGNATURE) return;
        file_ = At<IMAGE_FILE_HEADER>(nt + sizeof(DWORD));
        if (!file_) return;
        // The optional header follows the 4-byte signature and the 20-byte file header, so it
        // starts at nt + 24.
        optional_ = nt + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
        auto *magic = At<WORD>(optional_);
        // file_ is already set here, so an unknown magic or a cut-off optional header must clear
        // it again.
        if (!magic) file_ = nullptr;
        else if (*magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC && At<IMAGE_OPTIONAL_HEADER32>(optional_)) magic_ = *magic;
        else if (*magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC && At<IMAGE_OPTIONAL_HEADER64>(optional_)) magic_ = *magic;
        else file_ = nullptr;
    }

    bool Valid() const { return file_ != nullptr; }
    // This and the lookups that read the headers need Valid() to be true, as they use file_
    // unchecked.
    const IMAGE_FILE_HEADER &File() const { return *file_; }
    WORD OptionalMagic() const { return magic_; }

    std::vector<const IMAGE_SECTION_HEADER *> Sections() const {
        std::vector<const IMAGE_SECTION_HEADER *> out;
        for (WORD i = 0; i < file_->NumberOfSections; ++i) {
            // The section table starts right after the optional header, whose length comes from
            // the file header because it differs between PE32 and PE32+.
            auto *s = At<IMAGE_SECTION_HEADER>(optional_ + file_->SizeOfOptionalHeader +
                                               i * sizeof(IMAGE_SECTION_HEADER));
            if (s) out.push_back(s);
        }
        return out;
    }

    // At must test for this value by itself: added to a size it would wrap round, SIZE_MAX + 4
    // giving 3, and pass the bounds check.
    static constexpr size_t kNowhere = SIZE_MAX;
    // File offset of a relative virtual address; kNowhere if no section
    // holds it.
    size_t Offset(DWORD rva) const {
        for (const IMAGE_SECTION_HEADER *s : Sections()) {
            // Either size can be the larger, since the size in the file is rounded up to the file
            // alignment. With a section at address 0x3000 and file position 0x1200, rva 0x3010
            // gives 0x1210.
            DWORD size = std::max(s->Misc.VirtualSize, s->SizeOfRawData);
            if (rva >= s->VirtualAddress && rva < s->VirtualAddress + size)
                return s->PointerToRawData + (rva - s->VirtualAddress);
        }
        return kNowhere;
    }

    template <typename T> const T *At(size_t offset) const {
        if (offset == kNowhere || offset + sizeof(T) > bytes_.size()) return nullptr;
        return reinterpret_cast<const T *>(bytes_.data() + offset);
    }
    template <typename T> const T *AtRva(DWORD rva) const { return At<T>(Offset(rva)); }
    std::string StringAtRva(DWORD rva) const {
        // kNowhere is beyond any file size, so an address outside the sections gives an empty
        // string.
        size_t off = Offset(rva);
        std::string s;
        while (off < bytes_.size() && bytes_[off]) s.push_back(static_cast<char>(bytes_[off++]));
        return s;
    }
    const unsigned char *Raw(size_t offset) const { return bytes_.data() + offset; }
    size_t Size() const { return bytes_.size(); }

    const IMAGE_DATA_DIRECTORY &Directory(int index) const {
        // The directory array lies at a different offset in each header form, so the magic decides
        // which one to read through.
        if (magic_ == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
            return At<IMAGE_OPTIONAL_HEADER64>(optional_)->DataDirectory[index];
        return At<IMAGE_OPTIONAL_HEADER32>(optional_)->DataDirectory[index];
    }

private:
    std::vector<unsigned char> bytes_;
    const IMAGE_FILE_HEADER *file_ = nullptr;
    size_t optional_ = 0; // offset of the optional header
    WORD magic_ = 0;
};

// The image is parsed once and only read by the tests, so they do not depend on each other's
// order. A failed assertion in SetUp keeps the test body from running.
class LibraryImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pe_ = new PeFile(LibraryPath()); }
    static void TearDownTestSuite() { delete pe_; }
    void SetUp() override { ASSERT_TRUE(pe_->Valid()) << "cannot read a PE image from " << LibraryPath(); }
    static PeFile *pe_;
};
PeFile *LibraryImage::pe_ = nullptr;

// The build's bitness is this test program's: a 32-bit x86 DLL (PE32) or
// an x86-64 one (PE32+).
TEST_F(LibraryImage, IsAnX86DllOfTheBuildsBitness) {
    const bool wide = sizeof(void *) == 8;
    EXPECT_EQ(wide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386, pe_->File().Machine);
    EXPECT_TRUE(pe_->File().Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(wide ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC, pe_->OptionalMagic());
}

TEST_F(LibraryImage, ExportsExactlyTheTwentyFourNamesWithOrdinalsInAsciiOrder) {
    const IMAGE_DATA_DIRECTORY &dir = pe_->Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    auto *exp = pe_->AtRva<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    ASSERT_NE(nullptr, exp) << "no export directory";
    EXPECT_EQ(1u, exp->Base);
    // NumberOfFunctions counts the slots of the address table, NumberOfNames the named ones. Both
    // must be 24, so no slot is left without a name.
    EXPECT_EQ(vtt::kExpectedExportCount, exp->NumberOfFunctions) << "exports by ordinal only, or gaps";
    ASSERT_EQ(vtt::kExpectedExportCount, exp->NumberOfNames);

    auto *names = pe_->AtRva<DWORD>(exp->AddressOfNames);
    auto *ordinals = pe_->AtRva<WORD>(exp->AddressOfNameOrdinals);
    auto *functions = pe_->AtRva<DWORD>(exp->AddressOfFunctions);
    ASSERT_TRUE(names && ordinals && functions);
    for (unsigned i = 0; i < vtt::kExpectedExportCount; ++i) {
        SCOPED_TRACE(vtt::kExpectedExports[i]);
        EXPECT_EQ(vtt::kExpectedExports[i], pe_->StringAtRva(names[i])) << "export name #" << i;
        // The ordinal table holds indexes from 0 into the address table, and Base turns them into
        // public ordinals: the first name has index 0 and ordinal 0 + 1 = 1.
        EXPECT_EQ(i + 1, ordinals[i] + exp->Base) << "ordinal";
        const DWORD rva = functions[ordinals[i]];
        EXPECT_NE(0u, rva);
        // An address inside the export directory itself is not code but the text naming a function
        // in another DLL.
        EXPECT_FALSE(rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) << "forwarded";
    }
}

TEST_F(LibraryImage, LoadedLibraryResolvesEachNameAndItsOrdinalToOneFunction) {
    HMODULE lib = LoadLibraryA(LibraryPath().c_str());
    ASSERT_NE(nullptr, lib);
    for (unsigned i = 0; i < vtt::kExpectedExportCount; ++i) {
        FARPROC byName = GetProcAddress(lib, vtt::kExpectedExports[i]);
        // GetProcAddress takes an ordinal in place of a name pointer, and ordinals start at 1.
        FARPROC byOrdinal = GetProcAddress(lib, MAKEINTRESOURCEA(i + 1));
        EXPECT_NE(nullptr, byName) << vtt::kExpectedExports[i];
        EXPECT_EQ(byName, byOrdinal) << vtt::kExpectedExports[i] << " @" << i + 1;
    }
    // Ordinal 25, one past the last, must not resolve.
    EXPECT_EQ(nullptr, GetProcAddress(lib, MAKEINTRESOURCEA(vtt::kExpectedExportCount + 1)));
    FreeLibrary(lib);
}

// Collects the names from both the ordinary and the delay-load import table, since a delay-loaded
// DLL is listed only in the second. A directory address of 0 means that there is no such table,
// and a descriptor with a zero name ends each list.
std::vector<std::string> ImportedDlls(const PeFile &pe) {
    std::vector<std::string> dlls;
    const IMAGE_DATA_DIRECTORY &dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (dir.VirtualAddress != 0) {
        for (auto *d = pe.AtRva<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress); d && d->Name; ++d)
            dlls.push_back(pe.StringAtRva(d->Name));
    }
    const IMAGE_DATA_DIRECTORY &delay = pe.Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    if (delay.VirtualAddress != 0) {
        for (auto *d = pe.AtRva<IMAGE_DELAYLOAD_DESCRIPTOR>(delay.VirtualAddress); d && d->DllNameRVA; ++d)
            dlls.push_back(pe.StringAtRva(d->DllNameRVA));
    }
    return dlls;
}

TEST_F(LibraryImage, ImportsOnlySystemDlls) {
    const std::vector<std::string> dlls = ImportedDlls(*pe_);
    // With an empty list the loop below would pass without having checked a thing.
    EXPECT_FALSE(dlls.empty());
    for (std::string dll : dlls) {
        // DLL names are not case-sensitive, so they are compared in lower case. The unsigned char
        // cast keeps negative values out of tolower.
        for (char &c : dll) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool system = dll == "kernel32.dll" || dll == "advapi32.dll" || dll == "msvcrt.dll" || dll == "user32.dll" ||
                            dll == "ucrtbase.dll" || dll.rfind("api-ms-win-crt-", 0) == 0;
        EXPECT_TRUE(system) << "imports " << dll;
    }
}

TEST_F(LibraryImage, SharedSectionIs332SharedReadWriteBytesWithNextProcIdOne) {
    const IMAGE_SECTION_HEADER *found = nullptr;
    int count = 0;
    for (const IMAGE_SECTION_HEADER *s : pe_->Sections()) {
        // A section name fills 8 bytes and has no terminating null when it uses them all, as these
        // 8 characters do, hence memcmp.
        if (std::memcmp(s->Name, ".VANTREL", IMAGE_SIZEOF_SHORT_NAME) == 0) {
            found = s;
            ++count;
        }
    }
    ASSERT_EQ(1, count) << "sections named .VANTREL";
    EXPECT_EQ(332u, found->Misc.VirtualSize);
    // The execute bit is in the mask so that an executable section fails; characteristics outside
    // the mask are not looked at.
    const DWORD access = IMAGE_SCN_MEM_SHARED | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE;
    EXPECT_EQ(IMAGE_SCN_MEM_SHARED | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE, found->Characteristics & access)
        << std::hex << "characteristics 0x" << found->Characteristics;

    // The loader fills the section from the file: all zero but NextProcID.
    ASSERT_GE(found->SizeOfRawData, 332u);
    ASSERT_LE(found->PointerToRawData + 332u, pe_->Size());
    const unsigned char *data = pe_->Raw(found->PointerToRawData);
    // The first 328 bytes are zero and the last 4 hold the number 1, low byte first: 328 + 4 =
    // 332.
    for (unsigned i = 0; i < 328; ++i) ASSERT_EQ(0, data[i]) << "byte " << i;
    const unsigned char nextProcId[4] = {1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(data + 328, nextProcId, 4)) << "NextProcID at 328";
}

std::string VersionString(const std::vector<char> &info, const char *name) {
    char *value = nullptr;
    UINT len = 0;
    // The block name is language 0x0409 followed by code page 0x04b0, which is 1200 in decimal,
    // the same pair that the Translation entry must hold.
    std::string key = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &len) || !value)
        return "(missing)";
    return std::string(value);
}

TEST_F(LibraryImage, VersionResourceNamesTheLibraryAndItsVersion) {
    const std::string path = LibraryPath();
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    // fixed and translation below point into this buffer, so it has to outlive them.
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
    ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    // Each DWORD holds two 16-bit parts: a version starting 2.5 gives 0x00020005.
    const DWORD ms = (VANTRELL_VERSION_MAJOR << 16) | VANTRELL_VERSION_MINOR,
                ls = (VANTRELL_VERSION_PATCH << 16) | VANTRELL_VERSION_TWEAK;
    EXPECT_EQ(ms, fixed->dwFileVersionMS);
    EXPECT_EQ(ls, fixed->dwFileVersionLS);
    EXPECT_EQ(ms, fixed->dwProductVersionMS);
    EXPECT_EQ(ls, fixed->dwProductVersionLS);

    WORD *translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &len));
    // One pair of 2-byte values is 4 bytes; a second language would make it 8.
    ASSERT_EQ(4u, len) << "one language and code page";
    EXPECT_EQ(0x0409, translation[0]);
    EXPECT_EQ(1200, translation[1]);

    EXPECT_EQ("VANTRELL", VersionString(info, "InternalName"));
    EXPECT_EQ("VANTRELL.dll", VersionString(info, "OriginalFilename"));
    EXPECT_EQ(VANTRELL_VERSION, VersionString(info, "FileVersion"));
    EXPECT_EQ(VANTRELL_VERSION, VersionString(info, "ProductVersion"));
}

} // namespace
