// How an exported card operation is made: VT_CARD_OP(name, null test,
// (parameters), (handle, arguments...)) defines the export `name`.
//
// On x86-64 the export is CardOp itself: GCC compiles it to a run of loads
// and tests ending in a tail jump into the plug-in (or, on anything off the
// straight path, into the whole sequence).
//
// On i386 the arguments arrive on the stack, and GCC keeps a copy of each
// one in a register or the frame as soon as the function holds an acquire
// load, an ordinary call or a second tail call: the export then saves and
// restores registers and rewrites every argument slot before its jump. So
// there the export is a short assembly entry that takes the straight path
// only (started, arguments present, handle open, driver known, drive not
// locked, entry exported): it overwrites the handle's slot with the
// plug-in's handle and jumps into the plug-in, the caller's return address
// and other arguments untouched. On anything else it jumps, with the stack
// as it came, to the sequence in its order (CardOpInOrder) compiled as an ordinary function, which
// makes every test again in its order and gives the answer. The entry's
// loads are plain moves in CardOp's order; x86 keeps loads in order, which
// is what CardOp's acquire loads ask for.
#pragma once

#include <cstddef>

#include "api/card_op.h"

#define VT_CARD_OP_EXPORT extern "C" DD_API DDStatus DD_CALL

#if !defined(__i386__)

#define VT_CARD_OP(name, test, params, args) \
    VT_CARD_OP_EXPORT name params { return vt::CardOp<&vt::PluginEntries::name, vt::NullTest::test> args; }

#else

namespace vt {

// The number of 4-byte stack slots of an export's parameters; the handle
// comes last.
template <typename F> struct StackSlots;
template <typename... P> struct StackSlots<DDStatus DD_CALL(P...)> {
    static_assert(((sizeof(P) == 4) && ...), "one slot per parameter");
    static constexpr unsigned count = sizeof...(P);
};

// How many leading arguments the entry tests against null.
constexpr unsigned NullTestedSlots(NullTest test, unsigned slots) {
    return test == NullTest::None ? 0 : test == NullTest::First ? 1 : slots - 1;
}

static_assert(sizeof(HandleRow) == 64, "the entry scales a handle by shifting it by 6");
static_assert(sizeof(ExHandleEntry) == 12, "the entry scales a drive by 4 + 8");

} // namespace vt

// Slot k (1 = first argument) lies at 4k(%esp) on entry, the return address
// at 0(%esp). Registers: %ecx the shared section, then its lock entry of the
// drive; %edx the handle, then its row, then the plug-in's handle; %eax the
// drive, then the module, then the entry point.
#define VT_CARD_OP(name, test, params, args)                                              \
    namespace {                                                                         \
    DDStatus DD_CALL name##_CardOp params {                                            \
        return vt::CardOpInOrder<&vt::PluginEntries::name, vt::NullTest::test> args;   \
    }                                                                                   \
    }                                                                                   \
    _Pragma("GCC diagnostic push")                                                      \
    _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")                              \
    VT_CARD_OP_EXPORT __attribute__((naked)) name params {                              \
        asm volatile(                                                                   \
            "movl %c[section], %%ecx\n\t"                                               \
            "cmpl $0, %c[initialised]\n\t"                                              \
            "je 1f\n\t"                                                                 \
            "cmpl $0, %c[count](%%ecx)\n\t"                                             \
            "je 1f\n\t"                                                                 \
            ".set vt_slot, 4\n\t"                                                       \
            ".rept %c[nulls]\n\t"                                                       \
            "cmpl $0, vt_slot(%%esp)\n\t"                                               \
            "je 1f\n\t"                                                                 \
            ".set vt_slot, vt_slot + 4\n\t"                                             \
            ".endr\n\t"                                                                 \
            "movl %c[handle](%%esp), %%edx\n\t"                                         \
            "cmpl %[lastRow], %%edx\n\t"                                                \
            "ja 1f\n\t"                                                                 \
            "shll $6, %%edx\n\t"                                                        \
            "movl %c[drive](%%edx), %%eax\n\t"                                          \
            "testl %%eax, %%eax\n\t"                                                    \
            "je 1f\n\t"                                                                 \
            "leal (%%ecx,%%eax,4), %%ecx\n\t"                                           \
            "leal (%%ecx,%%eax,8), %%ecx\n\t"                                           \
            "movl %c[module](,%%eax,4), %%eax\n\t"                                      \
            "testl %%eax, %%eax\n\t"                                                    \
            "je 1f\n\t"                                                                 \
            "movl %c[driverHandle](%%edx), %%edx\n\t"                                   \
            "cmpl $0, %c[state](%%ecx)\n\t"                                             \
            "jne 1f\n\t"                                                                \
            "movl %c[entry](%%eax), %%eax\n\t"                                          \
            ".if %c[optional]\n\t"                                                      \
            "testl %%eax, %%eax\n\t"                                                    \
            "je 1f\n\t"                                                                 \
            ".endif\n\t"                                                                \
            "movl %%edx, %c[handle](%%esp)\n\t"                                         \
            "jmp *%%eax\n"                                                              \
            "1:\n\t"                                                                    \
            "jmp %c[checked]"                                                           \
            :                                                                           \
            : [section] "i"(&vt::g_proc.Section),                                       \
              [initialised] "i"(&vt::g_proc.Initialised),                               \
              [count] "i"(offsetof(vt::SharedSection, SysInitCount)),                   \
              [nulls] "i"(vt::NullTestedSlots(vt::NullTest::test,                       \
                                              vt::StackSlots<decltype(name)>::count)),  \
              [handle] "i"(4 * vt::StackSlots<decltype(name)>::count),                  \
              [lastRow] "i"(vt::kHandleRows - 1),                                       \
              [drive] "i"(&vt::g_proc.HandleTbl[0].Drive),                              \
              [module] "i"(&vt::g_proc.DriveModule[0]),                                 \
              [driverHandle] "i"(&vt::g_proc.HandleTbl[0].DriverHandle),                \
              [state] "i"(offsetof(vt::SharedSection, ExHandleTbl) +                    \
                          offsetof(vt::ExHandleEntry, State)),                          \
              [entry] "i"(vt::DriverModule::EntriesOffset() +                           \
                          offsetof(vt::PluginEntries, name)),                           \
              [optional] "i"(!vt::kMandatoryEntry<&vt::PluginEntries::name>),           \
              [checked] "i"(&name##_CardOp));                                          \
    }                                                                                   \
    _Pragma("GCC diagnostic pop")

#endif
