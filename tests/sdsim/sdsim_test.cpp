// SDSim through the library: data reaches the image and comes back, wrong
// lengths and bad images give SDSim's own codes, the drive lock holds
// against other processes, whether they come through the library or not.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "plugin_dirs.h"
#include "sdsim.h"
#include "status.h"
#include "vantrell.h"
#include "vantrell_plugin.h"
#include "support/files.h"
#include "support/library.h"

namespace fs = std::filesystem;

namespace {

// Not drive 1, which SDSim serves when it has no configuration, so a test whose SDSim.ini went
// unread would fail to open its drive.
constexpr uint32_t kDrive = 4;
constexpr uint32_t kUserBlocks = 64, kProtectedBlocks = 8;
constexpr uint32_t kBlock = SDSIM_BLOCK_SIZE;

std::string SDSimBuilt() {
    return (fs::path(vtt::BuildDir()) / "plugins" /
            (std::string("SDSim") + support::kLibExt))
        .string();
}

std::string SDSimIn(const std::string &sda) {
    return sda + support::kSep + "SDSim" + support::kLibExt;
}

// The text of an SDSim.ini for kDrive, with extra appended as further lines, each of which needs
// its own newline. The image path is relative and resolves to the folder of the SDSim.ini, where
// Image() looks for it. The tests that open successfully start without an image, so they rely on
// SDSim creating one.
std::string Config(const std::string &extra = "") {
    return "[drive " + std::to_string(kDrive) + "]\nimage = card.img\nuser_blocks = " +
           std::to_string(kUserBlocks) + "\nprotected_blocks = " + std::to_string(kProtectedBlocks) +
           "\n" + extra;
}

// The card entries take buffers as plain integers, so nothing but the caller keeps the buffer
// alive for the length of the call.
uintptr_t P(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Byte i is i * 31 + seed modulo 256: with seed 1 the bytes start 1, 32, 63, and byte 9 is 280 -
// 256 = 24. As 31 is odd, all 256 values occur before the sequence repeats. The same seed gives
// the same bytes again, so expected data can be rebuilt instead of kept.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

// A scratch current directory whose SDA folder holds SDSim and an SDSim.ini.
class SDSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dirs_.Ok());
        std::error_code ec;
        fs::copy_file(SDSimBuilt(), SDSimIn(dirs_.CurrentSda()), ec);
        ASSERT_FALSE(ec) << "cannot copy " << SDSimBuilt() << ": " << ec.message();
    }
    // Cleans up after a test that stopped at a failed assertion or simply left its drive open. The
    // handle goes before the library is shut down, and the zero handle and cleared flag left by
    // Close() make this do nothing.
    void TearDown() override {
        if (handle_) DDFini(handle_);
        if (started_) DDSysFini();
    }

    void WriteConfig(const std::string &text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // following Open(). An earlier configuration is replaced.
        std::ofstream(dirs_.CurrentSda() + support::kSep + "SDSim.ini") << text;
    }
    std::string Image() const { return dirs_.CurrentSda() + support::kSep + "card.img"; }

    // DDSysInit, then DDInit on the drive; the result of DDInit.
    DDStatus Open() {
        // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function
        // that returns a value.
        EXPECT_DD(DD_OK, DDSysInit());
        started_ = true;
        return DDInit(&handle_, kDrive);
    }
    void Close() {
        EXPECT_DD(DD_OK, DDFini(handle_));
        handle_ = 0;
        EXPECT_DD(DD_OK, DDSysFini());
        started_ = false;
    }

    std::vector<uint8_t> ImageBytes(uint64_t offset, size_t n) const {
        std::ifstream in(Image(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::vector<uint8_t> v(n);
        in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(n));
        // A read that runs past the end of the file sets the stream's fail state and gives an
        // empty vector, so a comparison with expected data fails instead of seeing zero filling.
        return in ? v : std::vector<uint8_t>{};
    }

    vtt::PluginDirs dirs_;
    uint32_t handle_ = 0;
    bool started_ = false;
};

// ---- Data ------------------------------------------------------------------

TEST_F(SDSimTest, WritesReachTheImageBeforeReturningAndReadBackAfterRestart) {
    WriteConfig(Config());
    ASSERT_DD(DD_OK, Open());
    struct Area {
        const char *name;
        decltype(&DDSecureWrite) write;
        decltype(&DDSecureRead) read;
        uint64_t imageOffset; // of block 0
    };
    // The protected area starts one block into the image and the user area follows it. With
    // 512-byte blocks and 8 protected blocks that puts them at offsets 512 and 4608.
    const Area areas[] = {
        {"user", DDSecureWrite, DDSecureRead, kBlock + uint64_t{kProtectedBlocks} * kBlock},
        {"protected", DDWritePT, DDReadPT, kBlock},
    };
    // Three blocks from block 5 end exactly at the end of the 8 protected blocks; a higher start
    // would be out of range there.
    const uint32_t start = 5;
    uint8_t seed = 1;
    for (const Area &a : areas) {
        SCOPED_TRACE(a.name);
        // Each area gets its own seed, 1 for user and 2 for protected, so data written to the
        // wrong area shows up.
        const std::vector<uint8_t> data = Pattern(3 * kBlock, seed++);
        ASSERT_DD(DD_OK, a.write(P(data.data()), start, data.size(), handle_));
        // In the file already, while the handle is still open.
        EXPECT_EQ(data, ImageBytes(a.imageOffset + start * kBlock, data.size()));
    }
    Close();

    ASSERT_DD(DD_OK, Open()); // a fresh load of the plug-in
    // Back to the first seed, so that the loop rebuilds the patterns in the order in which they
    // were written.
    seed = 1;
    for (const Area &a : areas) {
        SCOPED_TRACE(a.name);
        std::vector<uint8_t> back(3 * kBlock);
        ASSERT_DD(DD_OK, a.read(P(back.data()), start, back.size(), handle_));
        EXPECT_EQ(Pattern(3 * kBlock, seed++), back);
    }
}

TEST_F(SDSimTest, EraseZeroesOnlyTheGivenBlocks) {
    WriteConfig(Config());
    ASSERT_DD(DD_OK, Open());
    const std::vector<uint8_t> data = Pattern(8 * kBlock, 7);
    ASSERT_DD(DD_OK, DDSecureWrite(P(data.data()), 0, data.size(), handle_));
    // The arguments are a first block and a count: blocks 2, 3 and 4 are zeroed, bytes 1024 to
    // 2559, and the blocks on both sides must keep their data.
    ASSERT_DD(DD_OK, DDErase(2, 3, handle_));
    std::vector<uint8_t> back(data.size());
    ASSERT_DD(DD_OK, DDSecureRead(P(back.data()), 0, back.size(), handle_));
    std::vector<uint8_t> expected = data;
    std::fill(expected.begin() + 2 * kBlock, expected.begin() + 5 * kBlock, 0);
    EXPECT_EQ(expected, back);
    // Block 64 is one past the last user block, and the start is refused even with a count of 0.
    EXPECT_DD(SDSIM_ERR_RANGE, DDErase(kUserBlocks, 0, handle_));
    EXPECT_DD(SDSIM_ERR_PARAM, DDSecureErase(1, handle_));
}

TEST_F(SDSimTest, WrongLengthsAndRangesAreRefusedWithoutTouchingMemory) {
    WriteConfig(Config());
    ASSERT_DD(DD_OK, Open());
    // Two blocks of buffer and a guard behind them; no refused call may
    // write a byte of any of it.
    std::vector<uint8_t> buf(2 * kBlock + 64, 0xCC);
    const uintptr_t b = P(buf.data());
    // A value the plug-in would not store here, so that the 6 found below must have been written
    // by the call.
    uint32_t cell = 0xCCCCCCCCu;
    const uint32_t h = handle_;
    struct Case {
        const char *what;
        DDStatus expected;
        DDStatus actual;
    };
    // The calls run in order while this array is built, before the first result is compared. No
    // request exceeds the two blocks of buffer by design of the cases. The wrapping start matters
    // because UINTPTR_MAX + 1 is 0, so a range check on the plain sum would let it pass.
    const Case cases[] = {
        {"read of 0 bytes", SDSIM_ERR_LENGTH, DDSecureRead(b, 0, 0, h)},
        {"read of 511 bytes", SDSIM_ERR_LENGTH, DDSecureRead(b, 0, kBlock - 1, h)},
        {"read of 513 bytes", SDSIM_ERR_LENGTH, DDSecureRead(b, 0, kBlock + 1, h)},
        {"write of 513 bytes", SDSIM_ERR_LENGTH, DDSecureWrite(b, 0, kBlock + 1, h)},
        {"read past the user area", SDSIM_ERR_RANGE, DDSecureRead(b, kUserBlocks - 1, 2 * kBlock, h)},
        {"read from a start that wraps", SDSIM_ERR_RANGE, DDSecureRead(b, UINTPTR_MAX, kBlock, h)},
        {"read past the protected area", SDSIM_ERR_RANGE, DDReadPT(b, kProtectedBlocks, kBlock, h)},
        {"write past the protected area", SDSIM_ERR_RANGE, DDWritePT(b, kProtectedBlocks - 1, 2 * kBlock, h)},
        {"media ID into 7 bytes", SDSIM_ERR_LENGTH, DDGetMID(b, SDSIM_MID_SIZE - 1, h)},
        {"MKB into 0 bytes", SDSIM_ERR_LENGTH, DDReadMKB(b, 0, 0, 0, h)},
        {"MKB from its end", SDSIM_ERR_RANGE, DDReadMKB(b, 16, SDSIM_MKB_SIZE, 0, h)},
        {"image path into 3 bytes", SDSIM_ERR_LENGTH,
         DDIOControl(SDSIM_IOCTL_IMAGE_PATH, 0, 0, b, 3, 0, 0, h)},
        {"write protect from 3 bytes", SDSIM_ERR_LENGTH,
         DDIOControl(SDSIM_IOCTL_WRITE_PROTECT, b, 3, 0, 0, 0, 0, h)},
        {"unknown control code", SDSIM_ERR_PARAM, DDIOControl(99, 0, 0, b, 16, 0, 0, h)},
    };
    for (const Case &c : cases) EXPECT_DD(c.expected, c.actual) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(buf.size(), 0xCC), buf);

    // A short read of the MKB tail stores what there is and no more.
    ASSERT_DD(DD_OK, DDReadMKB(b, 2 * kBlock, SDSIM_MKB_SIZE - 6, P(&cell), h));
    EXPECT_EQ(6u, cell);
    EXPECT_EQ(std::vector<uint8_t>(buf.size() - 6, 0xCC), std::vector<uint8_t>(buf.begin() + 6, buf.end()));
}

TEST_F(SDSimTest, WriteProtectRefusesWritesUntilLifted) {
    WriteConfig(Config("write_protect = yes\n"));
    ASSERT_DD(DD_OK, Open());
    const std::vector<uint8_t> data = Pattern(kBlock, 3);
    EXPECT_DD(SDSIM_ERR_WRITE_PROTECTED, DDSecureWrite(P(data.data()), 0, kBlock, handle_));
    EXPECT_DD(SDSIM_ERR_WRITE_PROTECTED, DDWritePT(P(data.data()), 0, kBlock, handle_));
    // Protection is reported even for an erase with a count of 0.
    EXPECT_DD(SDSIM_ERR_WRITE_PROTECTED, DDErase(0, 0, handle_));
    const uint32_t off = 0;
    // The second and third arguments are the input buffer and its length. A 32-bit 0 lifts the
    // protection for the open handle, with no reopening.
    ASSERT_DD(DD_OK, DDIOControl(SDSIM_IOCTL_WRITE_PROTECT, P(&off), 4, 0, 0, 0, 0, handle_));
    EXPECT_DD(DD_OK, DDSecureWrite(P(data.data()), 0, kBlock, handle_));
}

// ---- Images and configuration ------------------------------------------------

TEST_F(SDSimTest, MissingBadOrMisconfiguredCardsGiveSDSimsOwnCodes) {
    struct Case {
        const char *what;
        std::string config;
        std::string imageContents; // empty: no file
        DDStatus expected;
    };
    const Case cases[] = {
        {"missing image, create = no", Config("create = no\n"), "", SDSIM_ERR_NO_IMAGE},
        {"not an image", Config(), std::string(8192, 'x'), SDSIM_ERR_BAD_IMAGE},
        {"image cut short", Config(), "SDSIMIMG", SDSIM_ERR_BAD_IMAGE},
        {"bad value", Config("user_blocks = many\n"), "", SDSIM_ERR_CONFIG},
        {"unknown key", Config("colour = blue\n"), "", SDSIM_ERR_CONFIG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteConfig(c.config);
        std::error_code ec;
        // The image of the case before must not survive into this one. The error code keeps a
        // failed removal from throwing.
        fs::remove(Image(), ec);
        if (!c.imageContents.empty()) std::ofstream(Image(), std::ios::binary) << c.imageContents;
        EXPECT_DD(c.expected, Open());
        // The library folds the card check's failure into its own code.
        EXPECT_DD(DD_ERR_CARD_CHECK, DDChkSDCard(kDrive, 0));
        EXPECT_DD(DD_OK, DDSysFini());
        started_ = false;
        // A failed DDInit may have left something in the cell; cleared, it cannot reach DDFini in
        // TearDown.
        handle_ = 0;
        // SDSim's codes keep out of the library's range.
        EXPECT_TRUE(c.expected < 0x1000 || c.expected > 0x13FF);
    }
}

TEST_F(SDSimTest, WithoutConfigurationServesDriveOne) {
    EXPECT_DD(DD_OK, DDSysInit());
    started_ = true;
    uint32_t mask = 0;
    EXPECT_DD(DD_OK, DDEnumSDDrive(&mask));
    // Bit n of the mask stands for drive n, so drive 1 alone gives 2.
    EXPECT_EQ(1u << 1, mask);
}

// ---- Challenge and response ------------------------------------------------------

TEST_F(SDSimTest, ChallengeAndResponseFollowTheDocumentedExchange) {
    WriteConfig(Config("media_id = 0011223344556677\n"));
    ASSERT_DD(DD_OK, Open());
    const uint8_t mid[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    auto answer = [&](const std::array<uint8_t, 16> &in) {
        std::array<uint8_t, 16> out{};
        // The expected answer, computed independently of SDSim. For byte 9 of the host challenge:
        // 0x99 ^ 0x11 ^ (0xA5 + 63 = 0xE4) is 0x6C. From byte 13 on the sum exceeds 255 and the
        // cast keeps its low byte.
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(in[i] ^ mid[i % 8] ^ (0xA5 + 7 * i));
        return out;
    };
    std::array<uint8_t, 16> host{}, card{}, response{};
    for (int i = 0; i < 16; ++i) host[i] = static_cast<uint8_t>(i * 17);

    // Neither response is accepted before its challenge: DDGetResponse needs a DDSetChallenge,
    // DDSetResponse a DDGetChallenge.
    EXPECT_DD(SDSIM_ERR_SEQUENCE, DDGetResponse(P(response.data()), handle_));
    EXPECT_DD(SDSIM_ERR_SEQUENCE, DDSetResponse(P(response.data()), handle_));

    ASSERT_DD(DD_OK, DDSetChallenge(P(host.data()), handle_));
    ASSERT_DD(DD_OK, DDGetResponse(P(response.data()), handle_));
    EXPECT_EQ(answer(host), response);

    ASSERT_DD(DD_OK, DDGetChallenge(P(card.data()), handle_));
    std::array<uint8_t, 16> wrong = answer(card);
    wrong[0] ^= 1;
    EXPECT_DD(SDSIM_ERR_AUTH, DDSetResponse(P(wrong.data()), handle_));
    EXPECT_DD(SDSIM_ERR_SEQUENCE, DDSetResponse(P(wrong.data()), handle_)); // one try per challenge

    // The failed attempt used up the last challenge, so a new one has to be fetched before a
    // correct answer can count.
    ASSERT_DD(DD_OK, DDGetChallenge(P(card.data()), handle_));
    EXPECT_DD(DD_OK, DDSetResponse(P(answer(card).data()), handle_));
    uint32_t c[11] = {};
    ASSERT_DD(DD_OK, DDIdentify(P(&c[0]), P(&c[1]), P(&c[2]), P(&c[3]), P(&c[4]), P(&c[5]),
                                P(&c[6]), P(&c[7]), P(&c[8]), P(&c[9]), P(&c[10]), handle_));
    EXPECT_EQ(kDrive, c[0]);
    EXPECT_EQ(kUserBlocks, c[2]);
    EXPECT_EQ(SDSIM_FLAG_AUTHENTICATED, c[10]);
}

// ---- The drive lock across processes ----------------------------------------------

// A process that reaches the card through the library: its card operations
// must be refused while another process holds the lock. Exit 0 if so.
VTT_HELPER(sdsim_read_through_library) {
    if (DDSysInit() != DD_OK) return 10;
    uint32_t h = 0;
    // Opening the drive must succeed even while the other process holds the lock; just the card
    // operation is expected to be refused.
    if (DDInit(&h, kDrive) != DD_OK) return 11;
    uint8_t block[kBlock];
    const DDStatus r = DDSecureRead(P(block), 0, sizeof block, h);
    DDFini(h);
    DDSysFini();
    return r == DD_ERR_LOCKED_BY_OTHER ? 0 : 12;
}

// A process that loads SDSim itself, as a second copy of the library would:
// args[0] "locked" or "free" says what it must find. Exit 0 if it did.
VTT_HELPER(sdsim_read_directly) {
    // Relies on the helper running in the test's scratch current directory, so that it loads the
    // same SDSim copy, with the same configuration and image, as the parent.
    support::Lib lib = support::LoadLib(SDSimIn(support::CurrentDir() + support::kSep + "SDA"));
    if (!lib) return 20;
    auto sysInit = reinterpret_cast<DDPlugSysInitFn>(support::LibSym(lib, "DDSysInit"));
    auto init = reinterpret_cast<DDPlugInitFn>(support::LibSym(lib, "DDInit"));
    auto read = reinterpret_cast<DDPlugArgs3Fn>(support::LibSym(lib, "DDSecureRead"));
    auto lock = reinterpret_cast<DDPlugLockFn>(support::LibSym(lib, "DDLockDrive"));
    if (!sysInit || !init || !read || !lock) return 21;
    sysInit();
    // The plug-in's DDInit expects the drive number in the cell on entry, which the library would
    // otherwise put there.
    uint32_t h = kDrive;
    if (init(&h, kDrive) != DD_OK) return 22;
    uint8_t block[kBlock];
    // The read comes first, so in the free case it is tried without this process holding the lock.
    const DDStatus r = read(P(block), 0, sizeof block, h), l = lock(h);
    const DDStatus expected = args.at(0) == "locked" ? SDSIM_ERR_LOCKED : DD_OK;
    return r == expected && l == expected ? 0 : 23;
}

TEST_F(SDSimTest, LockHoldsAgainstOtherProcessesThroughTheLibraryOrNot) {
    WriteConfig(Config());
    ASSERT_DD(DD_OK, Open());
    ASSERT_DD(DD_OK, DDLockDrive(handle_));
    // The same lock shows as DD_ERR_LOCKED_BY_OTHER through the library and as SDSIM_ERR_LOCKED
    // from the plug-in itself.
    EXPECT_EQ(0, vtt::RunHelper("sdsim_read_through_library"));
    EXPECT_EQ(0, vtt::RunHelper("sdsim_read_directly", {"locked"}));
    // The holder itself goes on.
    uint8_t block[kBlock];
    EXPECT_DD(DD_OK, DDSecureRead(P(block), 0, sizeof block, handle_));

    // The handle stays open, so the next helper shows that the lock, not the open drive, kept
    // others out.
    ASSERT_DD(DD_OK, DDUnlockDrive(handle_));
    EXPECT_EQ(0, vtt::RunHelper("sdsim_read_directly", {"free"}));
}

} // namespace
