// Win32: a section over the trace file grows it (never shrinks it) and a
// view maps the span; the section's handle is closed at once, the view keeps
// it. The system refuses to cut a file another process has mapped beyond
// the cut, which keeps other processes tracing into the same file whole.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <io.h>

#include "spy_os.h"

namespace spy::os {
namespace {

HANDLE FileOf(std::FILE *f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

} // namespace

bool TraceFileLength(std::FILE *f, uint64_t &length) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(FileOf(f), &size)) return false;
    length = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool MapTraceSpan(std::FILE *f, uint64_t offset, size_t length, TraceView &view) {
    const uint64_t end = offset + length;
    HANDLE section = CreateFileMappingA(FileOf(f), nullptr, PAGE_READWRITE, static_cast<DWORD>(end >> 32),
                                        static_cast<DWORD>(end), nullptr);
    if (!section) return false;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uint64_t granularity = info.dwAllocationGranularity;
    const uint64_t aligned = offset / granularity * granularity;
    const size_t size = length + static_cast<size_t>(offset - aligned);
    void *base = MapViewOfFile(section, FILE_MAP_WRITE, static_cast<DWORD>(aligned >> 32),
                               static_cast<DWORD>(aligned), size);
    CloseHandle(section);
    if (!base) return false;
    view.base = base;
    view.size = size;
    view.at = static_cast<char *>(base) + (offset - aligned);
    return true;
}

void UnmapTraceSpan(TraceView &view) {
    if (view.base) UnmapViewOfFile(view.base);
    view = TraceView{};
}

void CutTraceFile(std::FILE *f, uint64_t grownTo, uint64_t length) {
    const HANDLE h = FileOf(f);
    LARGE_INTEGER size, to;
    to.QuadPart = static_cast<LONGLONG>(length);
    if (GetFileSizeEx(h, &size) && static_cast<uint64_t>(size.QuadPart) == grownTo &&
        SetFilePointerEx(h, to, nullptr, FILE_BEGIN))
        SetEndOfFile(h);
}

// Each page's first write faults, and the faults of many threads queue on
// one another: the preparing thread takes them ahead of the lines. An
// interlocked add of zero writes without changing a byte, so a line another
// thread is copying there at the same moment stays whole.
void PrepareTraceSpan(char *at, size_t n) {
    static const uintptr_t page = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<uintptr_t>(info.dwPageSize);
    }();
    const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + n) / page * page;
    for (uintptr_t p = from; p < to; p += page)
        InterlockedExchangeAdd(reinterpret_cast<volatile LONG *>(p), 0);
}

} // namespace spy::os
