// Windows side of what ddtool tells about a plug-in file: the loader's
// reason for refusing it (with the DLL it needs that cannot be found), and
// the names it exports.
#include <cstring>
#include <fstream>

#include "ddtool.h"
#include "platform/win32/win32_windows.h"

namespace ddtool {
namespace {

// Explains why Windows refuses a plug-in file and lists the names the file exports. LoadFailure
// tries a real load and turns the error code into text; for a missing module it adds the DLLs
// MissingImports cannot find, and for a bad format a note based on ImageBits. MissingImports and
// ExportedNames both walk tables through an Image, which must have a non-null module before its
// tables are used. ImageBits reads the headers as plain file data instead, so it also answers for
// a file this process cannot map.
std::string SystemMessage(DWORD code) {
    char text[512] = {};
    // No insert arguments are passed, hence IGNORE_INSERTS. The result is the length without the
    // terminator, or 0 when there is no text, and then the number stands alone.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = 0;
    std::string message(text, n);
    // Messages with an insert ("Bad EXE format for %1.") name the file
    // elsewhere in ddtool's line.
    for (size_t at; (at = message.find("%1")) != std::string::npos;) message.replace(at, 2, "the file");
    return "error " + std::to_string(code) + (n ? ": " + message : std::string());
}

// The image mapped without its imports resolved and without DllMain, so that
// its tables can be read even when it cannot really be loaded.
struct Image {
    // Null when the mapping failed; Base() and Directory() have a meaning only when it is set.
    HMODULE module = nullptr;
    explicit Image(const std::string &path) {
        module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    }
    ~Image() {
        if (module) FreeLibrary(module);
    }
    // The module handle is the address the image is mapped at, so a table's relative address is
    // simply added to it.
    const unsigned char *Base() const { return reinterpret_cast<const unsigned char *>(module); }
    const IMAGE_DATA_DIRECTORY *Directory(int index) const {
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(Base());
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(Base() + dos->e_lfanew);
        // The header says how many directories it carries, and an index past that count would read
        // other data.
        if (nt->OptionalHeader.NumberOfRvaAndSizes <= static_cast<DWORD>(index)) return nullptr;
        const IMAGE_DATA_DIRECTORY *d = &nt->OptionalHeader.DataDirectory[index];
        return d->VirtualAddress && d->Size ? d : nullptr;
    }
};

// The DLLs the image imports that cannot be found where the loader looks.
std::vector<std::string> MissingImports(const std::string &path) {
    std::vector<std::string> missing;
    const Image image(path);
    if (!image.module) return missing;
    const IMAGE_DATA_DIRECTORY *dir = image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (!dir) return missing;
    // The import table has no count; a descriptor whose Name is 0 ends it.
    for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image.Base() + dir->VirtualAddress);
         d->Name != 0; ++d) {
        const char *name = reinterpret_cast<const char *>(image.Base() + d->Name);
        // A module already in the process counts as found. This call adds no reference, so there
        // is nothing to free.
        if (GetModuleHandleA(name)) continue;
        // Opened as data, the DLL runs no code and its own imports are not looked at, so a DLL
        // that is present but lacks one of its own is not listed.
        HMODULE found = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (found) FreeLibrary(found);
        else missing.emplace_back(name);
    }
    return missing;
}

} // namespace

std::string LoadFailure(const std::string &path) {
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return "cannot be looked at: " + SystemMessage(GetLastError());
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return "is a folder, not a library file";
    // Clears any older code, so that the one read below belongs to this load.
    SetLastError(0);
    HMODULE lib = LoadLibraryA(path.c_str());
    if (lib) {
        FreeLibrary(lib);
        return "loads when ddtool tries it now: it may have changed since the library's scan";
    }
    // Taken before anything else is called, since later system calls may overwrite it.
    const DWORD code = GetLastError();
    std::string why = "the loader says: " + SystemMessage(code);
    // Windows gives this same code when the file is there but a DLL it imports is not, so the
    // imports are searched for the culprit.
    if (code == ERROR_MOD_NOT_FOUND) {
        const std::vector<std::string> missing = MissingImports(path);
        for (const std::string &dll : missing) {
            why += "\n          needs ";
            why += dll;
            why += ", which cannot be found";
        }
        if (!missing.empty())
            why += "\n          (build the plug-in with the runtime linked in: -static-libgcc\n"
                   "          -static-libstdc++ -static, or put the DLL in the system directory)";
    } else if (code == ERROR_BAD_EXE_FORMAT) {
        const std::string note = OtherBitnessNote(ImageBits(path));
        why += "\n          " + (note.empty() ? "(a plug-in for this process is a " + std::to_string(kProcessBits) +
                                                  "-bit x86 DLL)"
                                            : note);
    }
    return why;
}

// Returns 32 or 64 from the machine field, or 0 for an unreadable file, one that is not a PE
// image, or another machine.
int ImageBits(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    IMAGE_DOS_HEADER dos{};
    if (!in.read(reinterpret_cast<char *>(&dos), sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return 0;
    DWORD signature = 0;
    IMAGE_FILE_HEADER file{};
    // e_lfanew leads to the signature, and the file header follows it directly, so the second read
    // needs no seek.
    if (!in.seekg(dos.e_lfanew) || !in.read(reinterpret_cast<char *>(&signature), sizeof signature) ||
        signature != IMAGE_NT_SIGNATURE || !in.read(reinterpret_cast<char *>(&file), sizeof file))
        return 0;
    switch (file.Machine) {
    case IMAGE_FILE_MACHINE_I386: return 32;
    case IMAGE_FILE_MACHINE_AMD64: return 64;
    default: return 0;
    }
}

bool ExportedNames(const std::string &path, std::vector<std::string> &out) {
    const Image image(path);
    if (!image.module) return false;
    const IMAGE_DATA_DIRECTORY *dir = image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (!dir) return true; // a DLL that exports nothing
    const auto *ex = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image.Base() + dir->VirtualAddress);
    // An array of relative addresses, one per named export; functions exported by ordinal alone
    // have no entry and are not listed.
    const auto *names = reinterpret_cast<const DWORD *>(image.Base() + ex->AddressOfNames);
    for (DWORD i = 0; i < ex->NumberOfNames; ++i)
        out.emplace_back(reinterpret_cast<const char *>(image.Base() + names[i]));
    return true;
}

} // namespace ddtool
