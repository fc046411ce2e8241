// Counts the instructions the Windows DLL executes for one forwarded call,
// by single-stepping the call under Wine: the trap flag is set just before
// the call, and a vectored exception handler sees one single-step exception
// after every instruction, notes where the next one lies and sets the flag
// again, until the call has returned.
//
// The count is exact for this path: with the trap flag set the processor
// raises the exception after each instruction it completes, and the
// forwarding path runs no system call, no repeated string instruction and
// nothing that changes the flag itself. Each exception reports the address
// of the next instruction, so the addresses inside vantrell.dll's image are
// the library's instructions, one each, whatever they are.
//
// Usage: vantrell_step_count [--out FILE] [--calls N]   (from the run folder)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cases.h"
#include "platform/win32/win32_windows.h"

using namespace vb;

namespace {

constexpr DWORD kTrapFlag = 0x100;

struct Range {
    uintptr_t lo = 0, hi = 0;
    bool Has(uintptr_t ip) const { return ip >= lo && ip < hi; }
};

// A loaded module's image, from its PE header.
Range ImageOf(HMODULE module) {
    const auto base = reinterpret_cast<uintptr_t>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + static_cast<uintptr_t>(dos->e_lfanew));
    return {base, base + nt->OptionalHeader.SizeOfImage};
}

// Written by the handler, which runs in the middle of the stepped call, so
// volatile like a signal handler's state: the compiler would otherwise keep
// them in registers across the call.
Range g_library, g_plugin;
volatile bool g_stepping = false;
volatile uintptr_t g_returnTo = 0; // where the stepped call returns, read at its first instruction
volatile unsigned g_inLibrary = 0, g_inPlugin = 0, g_elsewhere = 0;
constexpr unsigned kPathMax = 1024;
volatile uintptr_t g_path[kPathMax]; // the call's library instructions, as offsets into the image

LONG CALLBACK OnSingleStep(EXCEPTION_POINTERS *info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP || !g_stepping)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT *c = info->ContextRecord;
#if defined(__x86_64__)
    const uintptr_t ip = c->Rip;
    const uintptr_t sp = c->Rsp;
#else
    const uintptr_t ip = c->Eip;
    const uintptr_t sp = c->Esp;
#endif
    if (g_returnTo == 0 && g_library.Has(ip)) g_returnTo = *reinterpret_cast<const uintptr_t *>(sp);
    if (g_returnTo != 0 && ip == g_returnTo) {
        g_stepping = false; // back in the caller: stop
        c->EFlags &= ~kTrapFlag;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (g_library.Has(ip)) {
        if (g_inLibrary < kPathMax) g_path[g_inLibrary] = ip - g_library.lo;
        g_inLibrary = g_inLibrary + 1;
    } else if (g_plugin.Has(ip)) {
        g_inPlugin = g_inPlugin + 1;
    } else if (g_returnTo != 0) {
        g_elsewhere = g_elsewhere + 1; // between entry and return, outside both: should not happen
    }
    c->EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
}

using ReadFn = DDStatus(DD_CALL *)(uintptr_t, uintptr_t, uintptr_t, uint32_t);

// One call of `fn` the way an application's import makes it, with the trap
// flag set by the instruction before the call: the first exception comes
// after the call instruction, at the export's first instruction.
[[gnu::noinline]] DDStatus SteppedCall(ReadFn fn, uint32_t handle) {
    DDStatus r;
    g_stepping = true;
#if defined(__x86_64__)
    // The four arguments in rcx, rdx, r8, r9, with the caller's 32 bytes of
    // home space below a 16-byte aligned stack; r12 keeps the old stack.
    register uintptr_t buf asm("rcx") = reinterpret_cast<uintptr_t>(g_buffer);
    register uintptr_t block asm("rdx") = 0;
    register uintptr_t len asm("r8") = 512;
    register uintptr_t h asm("r9") = handle;
    asm volatile("movq %%rsp, %%r12\n\t"
                 "andq $-16, %%rsp\n\t"
                 "subq $32, %%rsp\n\t"
                 "pushfq\n\t"
                 "orq $0x100, (%%rsp)\n\t"
                 "popfq\n\t"
                 "call *%[fn]\n\t"
                 "movq %%r12, %%rsp"
                 : "=a"(r), "+r"(buf), "+r"(block), "+r"(len), "+r"(h)
                 : [fn] "b"(fn)
                 : "r10", "r11", "r12", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory", "cc");
#else
    asm volatile("pushl %[h]\n\t"
                 "pushl $512\n\t"
                 "pushl $0\n\t"
                 "pushl %[buf]\n\t"
                 "pushfl\n\t"
                 "orl $0x100, (%%esp)\n\t"
                 "popfl\n\t"
                 "call *%[fn]\n\t"
                 "addl $16, %%esp"
                 : "=&a"(r)
                 : [fn] "b"(fn), [h] "S"(handle), [buf] "D"(g_buffer)
                 : "ecx", "edx", "memory", "cc");
#endif
    return r;
}

} // namespace

int main(int argc, char **argv) {
    std::string out = "steps.json";
    int calls = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0) out = argv[++i];
        else if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[++i]);
    }
    if (calls < 1) calls = 1;
    if (!FoldersReady() && !PrepareFolders()) return 2;
    out = std::filesystem::absolute(out).string(); // the library starts in another folder
    LibraryStartIn(1);
    const uint32_t h = OpenHandle(1);

    HMODULE libraryModule = GetModuleHandleA("vantrell.dll");
    HMODULE pluginModule = GetModuleHandleA(PluginPathsOf(1)[0].c_str());
    auto fn = reinterpret_cast<ReadFn>(reinterpret_cast<void *>(GetProcAddress(libraryModule, "DDSecureRead")));
    if (!libraryModule || !pluginModule || !fn) {
        std::fprintf(stderr, "step count: vantrell.dll, the plug-in or DDSecureRead not found\n");
        return 2;
    }
    g_library = ImageOf(libraryModule);
    g_plugin = ImageOf(pluginModule);
    if (!AddVectoredExceptionHandler(1, OnSingleStep)) return 2;

    std::vector<unsigned> library, pluginCounts, elsewhere;
    std::vector<uintptr_t> firstPath;
    for (int k = 0; k < calls; ++k) {
        g_returnTo = 0;
        g_inLibrary = 0;
        g_inPlugin = 0;
        g_elsewhere = 0;
        const DDStatus s = SteppedCall(fn, h);
        if (s != DD_OK || g_stepping) {
            std::fprintf(stderr, "step count: the stepped call failed (0x%lx)\n", static_cast<unsigned long>(s));
            return 2;
        }
        const unsigned inLibrary = g_inLibrary;
        library.push_back(inLibrary);
        pluginCounts.push_back(unsigned{g_inPlugin});
        elsewhere.push_back(unsigned{g_elsewhere});
        if (k == 0)
            for (unsigned i = 0; i < inLibrary && i < kPathMax; ++i) firstPath.push_back(uintptr_t{g_path[i]});
    }
    CloseHandle(h);
    LibraryStop();

    bool stable = true;
    for (int k = 1; k < calls; ++k)
        stable = stable && library[k] == library[0] && pluginCounts[k] == pluginCounts[0];
    std::FILE *f = std::fopen(out.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "step count: cannot write %s\n", out.c_str());
        return 2;
    }
    std::fprintf(f, "{\n  \"method\": \"single-stepped under the trap flag\",\n  \"operation\": \"DDSecureRead\",\n");
    std::fprintf(f, "  \"calls\": %d,\n  \"stable\": %s,\n  \"library_instructions\": %u,\n", calls,
                 stable ? "true" : "false", library[0]);
    std::fprintf(f, "  \"plugin_instructions\": %u,\n  \"elsewhere_instructions\": %u,\n", pluginCounts[0], elsewhere[0]);
    std::fprintf(f, "  \"per_call\": [");
    for (int k = 0; k < calls; ++k) std::fprintf(f, "%s%u", k ? ", " : "", library[k]);
    std::fprintf(f, "],\n  \"library_path\": [");
    for (size_t i = 0; i < firstPath.size(); ++i)
        std::fprintf(f, "%s\"0x%lx\"", i ? ", " : "", static_cast<unsigned long>(firstPath[i]));
    std::fprintf(f, "],\n  \"library_base\": \"0x%lx\"\n}\n", static_cast<unsigned long>(g_library.lo));
    std::fclose(f);
    std::printf("DDSecureRead: %u instructions in vantrell.dll, %u in the plug-in, per call (%d calls%s)\n",
                library[0], pluginCounts[0], calls, stable ? ", all alike" : ", NOT all alike");
    return stable ? 0 : 1;
}
