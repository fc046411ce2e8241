// The sixteen forwarded card operations, as one table: the arguments reach
// the plug-in unchanged and in order with the plug-in's handle last, and the
// fixed sequence of guard, null test, handle resolution, lock test and
// absent-entry test decides what the caller gets when they do not.
#include <string>

#include "api_test.h"

namespace vtt {
namespace {

using A = uintptr_t;

enum class Nulls { None, First, All }; // which arguments must not be null

// A row drives two sides: call goes through the library's public function, while entry selects the
// plug-in's counters, recorded arguments and preset result for the same operation. The remaining
// fields are the behaviour the tests expect, so they must change together with the library's
// rules.
struct CardOp {
    const char *name;
    tp::Entry entry;
    uint32_t argc; // arguments before the handle
    Nulls nulls;
    bool optional; // DD_ERR_NOT_SUPPORTED when the plug-in lacks it
    DDStatus (*call)(const A *a, uint32_t h);

    // For DDSecureRead (First), argument 0 gives true and arguments 1 and 2 give false; DDIdentify
    // (All) gives true throughout.
    bool MustNotBeNull(uint32_t i) const {
        return nulls == Nulls::All || (nulls == Nulls::First && i == 0);
    }
};

// The argc given here must equal the number of a[...] expressions, since the handle is appended
// after them and the tests compare the recorded count with argc + 1. The lambda captures nothing,
// which lets it convert to the plain function pointer in CardOp.
#define VTT_OP(fn, argc, nulls, optional, ...)                                      \
    CardOp {                                                                        \
        #fn, tp::k##fn, argc, Nulls::nulls, optional,                               \
            [](const A *a, uint32_t h) -> DDStatus { return fn(__VA_ARGS__, h); }   \
    }

const CardOp kCardOps[] = {
    VTT_OP(DDIdentify, 11, All, false, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
           a[9], a[10]),
    VTT_OP(DDSecureIdentify, 1, First, false, a[0]),
    VTT_OP(DDSecureRead, 3, First, false, a[0], a[1], a[2]),
    VTT_OP(DDSecureWrite, 3, First, false, a[0], a[1], a[2]),
    VTT_OP(DDReadPT, 3, First, false, a[0], a[1], a[2]),
    VTT_OP(DDWritePT, 3, First, false, a[0], a[1], a[2]),
    VTT_OP(DDReadMKB, 4, First, false, a[0], a[1], a[2], a[3]),
    VTT_OP(DDGetMID, 2, First, false, a[0], a[1]),
    VTT_OP(DDSetChallenge, 1, First, false, a[0]),
    VTT_OP(DDGetChallenge, 1, First, false, a[0]),
    VTT_OP(DDSetResponse, 1, First, false, a[0]),
    VTT_OP(DDGetResponse, 1, First, false, a[0]),
    VTT_OP(DDChangeSA, 1, None, true, a[0]),
    VTT_OP(DDErase, 2, None, true, a[0], a[1]),
    VTT_OP(DDSecureErase, 1, None, true, a[0]),
    VTT_OP(DDIOControl, 7, None, true, a[0], a[1], a[2], a[3], a[4], a[5], a[6]),
};
// A row lost by accident would merely mean fewer test instances, with nothing failing; the fixed
// count turns that into a build error.
static_assert(sizeof kCardOps / sizeof kCardOps[0] == 16);

// GoogleTest finds this overload through CardOp's namespace, so it has to stay beside the type.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const CardOp &op, std::ostream *os) { *os << op.name; }

// Arguments told apart by operation, position and call; with the top bit
// set, and on a 64-bit build with bits above 32 as well.
struct Args {
    A a[tp::kMaxArgs];
    Args(const CardOp &op, uint32_t salt = 0) {
        const uint32_t id = static_cast<uint32_t>(op.entry);
        for (uint32_t i = 0; i < tp::kMaxArgs; ++i) {
            // With id 2, salt 1 and i 0 this gives 0x80100201: salt from bit 20, operation from
            // bit 8, position plus one in the low byte. The position keeps swapped arguments from
            // comparing equal.
            A v = 0x80000000u | (salt << 20) | (id << 8) | (i + 1);
            // The shift is done in two steps of 16 because this is no template: the discarded
            // branch is still checked on a 32-bit build, where one shift by 32 would be as wide as
            // the type.
            if constexpr (sizeof(A) > 4) v |= static_cast<A>(0xA5000000u | (id << 8) | i) << 16 << 16;
            a[i] = v;
        }
    }
};

constexpr uint32_t kPluginHandle = 0xF00DBEEFu;
constexpr uint32_t kOtherPluginHandle = 0x0C0FFEE5u;

// Two handles on drive 3 (one plug-in) and one on drive 5 (another plug-in).
class CardOps : public LibraryTest, public ::testing::WithParamInterface<CardOp> {
protected:
    // The variant applies to p only; q has the full set of entries. Both handle values must be set
    // before the Open calls, because the plug-in gives them out during DDInit.
    void Start(const char *variant) {
        p = TestPlugin(dirs.AddCurrent(variant, "SDp"));
        q = TestPlugin(dirs.AddSystem("full", "SDq"));
        ASSERT_TRUE(p.Loaded() && q.Loaded());
        p.ServeDrives({3});
        q.ServeDrives({5});
        p->initHandle = kPluginHandle;
        q->initHandle = kOtherPluginHandle;
        ASSERT_DD(DD_OK, DDSysInit());
        // The exact numbers matter: RefusalsComeInTheirOrder takes 4 as the first handle that was
        // never opened.
        ASSERT_EQ(1u, h1 = Open(3));
        ASSERT_EQ(2u, h2 = Open(3));
        ASSERT_EQ(3u, hq = Open(5));
    }
    void TearDown() override {
        // A test that stops early may leave h1 holding the lock on drive 3, so it is released
        // before the base class cleans up. The result is ignored because the drive is normally
        // free by now.
        if (p.Loaded()) UnlockDrive(h1);
        LibraryTest::TearDown();
    }
    uint32_t Calls() const { return p.Calls(GetParam().entry); }

    TestPlugin p, q;
    uint32_t h1 = 0, h2 = 0, hq = 0;
};

TEST_P(CardOps, ArgumentsReachTheHandlesPluginInOrderWithItsHandleLast) {
    const CardOp &op = GetParam();
    Start("full");
    // A plug-in result that looks like a library code is passed as it is.
    q->result[op.entry] = DD_ERR_BAD_HANDLE;
    const Args args(op);
    EXPECT_DD(DD_ERR_BAD_HANDLE, op.call(args.a, hq));

    EXPECT_EQ(1u, q.Calls(op.entry));
    // Start already caused the three subtracted kinds of call on q, so what remains must be the
    // single forwarded operation.
    EXPECT_EQ(1u, AllCalls(q) - q.Calls(tp::kDDSysInit) - q.Calls(tp::kDDSysDrive) -
                      q.Calls(tp::kDDInit))
        << "another entry point was called";
    EXPECT_EQ(0u, Calls()) << "the other drive's plug-in was called";
    // The recorded count includes the handle, so DDIdentify must show 12.
    ASSERT_EQ(op.argc + 1, q->lastArgc[op.entry].load());
    for (uint32_t i = 0; i < op.argc; ++i)
        EXPECT_EQ(args.a[i], q.LastArg(op.entry, i)) << "argument " << i + 1;
    EXPECT_EQ(kOtherPluginHandle, q.LastArg(op.entry, op.argc)) << "the plug-in's handle";

    p->result[op.entry] = 0x12345u;
    const Args more(op, 1);
    EXPECT_DD(0x12345u, op.call(more.a, h2));
    for (uint32_t i = 0; i < op.argc; ++i) EXPECT_EQ(more.a[i], p.LastArg(op.entry, i));
    EXPECT_EQ(kPluginHandle, p.LastArg(op.entry, op.argc));
}

TEST_P(CardOps, NullArgumentsAreRefusedOnlyWhereTheyMustNotBeNull) {
    const CardOp &op = GetParam();
    Start("full");
    for (uint32_t i = 0; i < op.argc; ++i) {
        // Fresh arguments on each pass keep the null from the previous pass out, so one argument
        // at a time is null.
        Args args(op);
        args.a[i] = 0;
        // The count is taken anew because accepted nulls add to it: DDSecureRead goes 0, 0, 1, 2
        // over its three arguments.
        const uint32_t before = Calls();
        if (op.MustNotBeNull(i)) {
            EXPECT_DD(DD_ERR_NULL_PARAM, op.call(args.a, h1)) << "argument " << i + 1;
            EXPECT_EQ(before, Calls());
        } else {
            EXPECT_DD(DD_OK, op.call(args.a, h1)) << "argument " << i + 1;
            EXPECT_EQ(before + 1, Calls());
            EXPECT_EQ(0u, p.LastArg(op.entry, i));
        }
    }
    const A zeros[tp::kMaxArgs] = {};
    EXPECT_DD(op.nulls == Nulls::None ? DD_OK : DD_ERR_NULL_PARAM, op.call(zeros, h1))
        << "all arguments null";
}

// The order of the tests: guard, null test, handle, lock, absent entry.
TEST_P(CardOps, RefusalsComeInTheirOrder) {
    const CardOp &op = GetParam();
    const A zeros[tp::kMaxArgs] = {};
    const Args args(op);
    // The null arguments and handle 100 are wrong as well, so this result shows that the guard
    // outranks both. It has to run before Start, which initialises the library.
    EXPECT_DD(DD_ERR_NOT_INIT, op.call(zeros, 100)) << "before DDSysInit";

    Start("noopt");
    // Operations without a null test go on to the handle test, so the same call with zeros fails
    // there instead.
    const DDStatus nullResult = op.nulls == Nulls::None ? DD_ERR_BAD_HANDLE : DD_ERR_NULL_PARAM;
    // 0 lies below the first row, 4 was never opened, 99 is the last row and 100 is one past it.
    for (uint32_t bad : {0u, 4u, 99u, 100u, 0xFFFFFFFFu}) {
        EXPECT_DD(nullResult, op.call(zeros, bad)) << "handle " << bad;
        EXPECT_DD(DD_ERR_BAD_HANDLE, op.call(args.a, bad)) << "handle " << bad;
    }

    ASSERT_DD(DD_OK, LockDrive(h1));
    EXPECT_DD(op.nulls == Nulls::None ? DD_ERR_LOCKED_BY_OTHER : DD_ERR_NULL_PARAM,
              op.call(zeros, h2));
    EXPECT_DD(DD_ERR_LOCKED_BY_OTHER, op.call(args.a, h2)) << "the lock test comes before the entry test";
    const DDStatus own = op.optional ? DD_ERR_NOT_SUPPORTED : DD_OK;
    EXPECT_DD(own, op.call(args.a, h1)) << "the holder's own call";
    ASSERT_DD(DD_OK, UnlockDrive(h1));
    EXPECT_DD(own, op.call(args.a, h2));
    // A required operation arrives twice, from h1 under its own lock and from h2 after the unlock;
    // the refused calls add nothing.
    EXPECT_EQ(op.optional ? 0u : 2u, Calls());

    // DDSysFini refuses to stop while a handle is open, so all three are closed first.
    for (uint32_t h : {h1, h2, hq}) ASSERT_DD(DD_OK, DDFini(h));
    ASSERT_DD(DD_OK, DDSysFini());
    EXPECT_DD(DD_ERR_NOT_INIT, op.call(zeros, h1)) << "after DDSysFini";
}

// GoogleTest requires these suffixes to be unique and made of letters, digits or underscores, so a
// function can have only one row in the table.
INSTANTIATE_TEST_SUITE_P(All, CardOps, ::testing::ValuesIn(kCardOps),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vtt
