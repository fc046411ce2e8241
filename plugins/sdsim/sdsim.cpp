// SDSim: a driver plug-in that serves simulated SD cards kept in image
// files. The entry points below are the whole contract with the library;
// README.md says what each argument means.
//
// Every entry point takes one mutex, so calls from any number of threads
// (the library makes no promise about which thread calls) see whole
// operations. SDSim never calls back into the library.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "card.h"
#include "sdsim.h"
// The prototypes make the compiler check every entry point below.
#define VANTRELL_PLUGIN_ENTRIES
#include "vantrell_plugin.h"

using namespace sdsim;
using A = uintptr_t;

namespace {

// One open SDSim handle: its card and its challenge and response exchange.
struct Session {
    Card *card = nullptr;
    bool hostChallengeSet = false; // DDSetChallenge was called
    bool cardChallengeOut = false; // DDGetChallenge was called, no response yet
    bool authenticated = false;
    uint8_t hostChallenge[SDSIM_EXCHANGE_SIZE] = {};
    uint8_t cardChallenge[SDSIM_EXCHANGE_SIZE] = {};
};

std::mutex g_mutex;
int g_starts = 0; // DDSysInit calls not yet matched by DDSysFini
std::vector<std::unique_ptr<Card>> g_cards; // in SDSim.ini order
Session g_sessions[SDSIM_MAX_HANDLES];      // handle h is g_sessions[h - 1]
uint32_t g_challengeCount = 0;

Card *CardOfDrive(uint32_t drive) {
    for (auto &card : g_cards)
        if (card->Config().number == (drive & 0xFFFFu)) return card.get();
    return nullptr;
}

Session *SessionOf(uint32_t h) {
    if (h == 0 || h > SDSIM_MAX_HANDLES || !g_sessions[h - 1].card) return nullptr;
    return &g_sessions[h - 1];
}

// A card operation: the handle must be open and the drive lock must not be
// held by another handle or another process.
template <typename Op> DDStatus CardOp(uint32_t h, Op op) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Session *s = SessionOf(h);
    if (!s) return SDSIM_ERR_BAD_HANDLE;
    if (!s->card->UsableBy(h)) return SDSIM_ERR_LOCKED;
    return op(*s, *s->card);
}

// The simulated authentication function, shared by both directions of the
// exchange: out[i] = in[i] ^ mid[i % 8] ^ (0xA5 + 7 * i). It shows the
// protocol; it is not cryptography.
void Answer(const Card &card, const uint8_t *in, uint8_t *out) {
    for (uint32_t i = 0; i < SDSIM_EXCHANGE_SIZE; ++i)
        out[i] = static_cast<uint8_t>(in[i] ^ card.Info().mediaId[i % 8] ^ (0xA5 + 7 * i));
}

void PutBE(uint8_t *p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

void Store(A cell, uint32_t value) { std::memcpy(reinterpret_cast<void *>(cell), &value, 4); }

} // namespace

#define SDSIM_EXPORT extern "C" DD_PLUGIN_EXPORT DDStatus DD_CALL

// ---- Start, stop, drives ---------------------------------------------------

// A process may load SDSim for two hosts at once (the library and a tool);
// the configuration is read at the first start and dropped at the last stop.
SDSIM_EXPORT DDSysInit(void) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_starts++ == 0)
        for (DriveConfig &drive : LoadConfig(PluginFolder()))
            g_cards.push_back(std::make_unique<Card>(std::move(drive)));
    return DD_OK;
}

SDSIM_EXPORT DDSysFini(void) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_starts == 0 || --g_starts > 0) return DD_OK;
    for (Session &s : g_sessions) s = Session{};
    g_cards.clear(); // closes the images and drops their locks
    return DD_OK;
}

SDSIM_EXPORT DDSysDrive(uint32_t index, uint32_t *cell) {
    if (!cell) return SDSIM_ERR_PARAM;
    std::lock_guard<std::mutex> hold(g_mutex);
    *cell = index < g_cards.size() ? g_cards[index]->Config().number : 0;
    return DD_OK;
}

// The card is there when its image opens (or can be made) and is sound. The
// second argument is not used.
SDSIM_EXPORT DDChkSDCard(uint32_t drive, A) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Card *card = CardOfDrive(drive);
    if (!card) return SDSIM_ERR_NO_DRIVE;
    if (!card->Config().error.empty()) return SDSIM_ERR_CONFIG;
    const DDStatus opened = card->Open();
    if (opened == DD_OK) card->Close();
    return opened;
}

// ---- Handles ------------------------------------------------------------------

SDSIM_EXPORT DDInit(uint32_t *cell, uint32_t drive) {
    if (!cell) return SDSIM_ERR_PARAM;
    std::lock_guard<std::mutex> hold(g_mutex);
    Card *card = CardOfDrive(drive);
    if (!card) return SDSIM_ERR_NO_DRIVE;
    if (!card->Config().error.empty()) return SDSIM_ERR_CONFIG;
    uint32_t h = 1;
    while (h <= SDSIM_MAX_HANDLES && g_sessions[h - 1].card) ++h;
    if (h > SDSIM_MAX_HANDLES) return SDSIM_ERR_NO_HANDLE;
    const DDStatus opened = card->Open();
    if (opened != DD_OK) return opened;
    g_sessions[h - 1] = Session{};
    g_sessions[h - 1].card = card;
    *cell = h;
    return DD_OK;
}

// Closing the holding handle lets go of the image lock too: a closed handle
// cannot unlock.
SDSIM_EXPORT DDFini(uint32_t h) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Session *s = SessionOf(h);
    if (!s) return SDSIM_ERR_BAD_HANDLE;
    if (s->card->LockHolder() == h) s->card->Unlock();
    s->card->Close();
    *s = Session{};
    return DD_OK;
}

// ---- Drive lock -----------------------------------------------------------------
// The library keeps the lock between its own handles and processes; SDSim
// adds a lock on the image file, so that a process reaching the same image
// through another installation of the library is kept out as well. The
// library tells SDSim of every attempt, refused ones included, so both calls
// succeed whenever the image lock is not the obstacle.

SDSIM_EXPORT DDLockDrive(uint32_t h) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Session *s = SessionOf(h);
    if (!s) return SDSIM_ERR_BAD_HANDLE;
    return s->card->Lock(h) ? DD_OK : SDSIM_ERR_LOCKED;
}

SDSIM_EXPORT DDUnlockDrive(uint32_t h) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Session *s = SessionOf(h);
    if (!s) return SDSIM_ERR_BAD_HANDLE;
    if (s->card->LockHolder() == h) s->card->Unlock();
    return DD_OK;
}

// ---- Identification -------------------------------------------------------------

// Eleven 32-bit cells: drive, block size, user blocks, protected blocks, MKB
// bytes, manufacturer, OEM, revision, serial, date (YYYYMM), flags.
SDSIM_EXPORT DDIdentify(A c1, A c2, A c3, A c4, A c5, A c6, A c7, A c8, A c9, A c10, A c11,
                        uint32_t h) {
    return CardOp(h, [&](Session &s, Card &card) -> DDStatus {
        const A cells[SDSIM_IDENTIFY_CELLS] = {c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11};
        for (A c : cells)
            if (!c) return SDSIM_ERR_PARAM;
        const CardInfo &i = card.Info();
        const uint32_t flags = (card.WriteProtected() ? SDSIM_FLAG_WRITE_PROTECTED : 0) |
                               (card.LockHolder() == h ? SDSIM_FLAG_LOCKED : 0) |
                               (s.authenticated ? SDSIM_FLAG_AUTHENTICATED : 0);
        const uint32_t values[SDSIM_IDENTIFY_CELLS] = {
            card.Config().number, SDSIM_BLOCK_SIZE, i.userBlocks, i.protectedBlocks,
            SDSIM_MKB_SIZE, i.manufacturer, i.oem, i.revision, i.serial, i.date, flags};
        for (uint32_t k = 0; k < SDSIM_IDENTIFY_CELLS; ++k) Store(cells[k], values[k]);
        return DD_OK;
    });
}

// The 16-byte identification record: manufacturer, OEM (2), "SDSIM",
// revision, serial (4), year - 2000, month, checksum (sum of bytes 0-14).
SDSIM_EXPORT DDSecureIdentify(A record, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) -> DDStatus {
        if (!record) return SDSIM_ERR_PARAM;
        const CardInfo &i = card.Info();
        uint8_t r[SDSIM_CID_SIZE] = {};
        r[0] = static_cast<uint8_t>(i.manufacturer);
        PutBE(&r[1], i.oem, 2);
        std::memcpy(&r[3], "SDSIM", 5);
        r[8] = static_cast<uint8_t>(i.revision);
        PutBE(&r[9], i.serial, 4);
        r[13] = static_cast<uint8_t>(i.date / 100 - 2000);
        r[14] = static_cast<uint8_t>(i.date % 100);
        for (int k = 0; k < 15; ++k) r[15] = static_cast<uint8_t>(r[15] + r[k]);
        std::memcpy(reinterpret_cast<void *>(record), r, sizeof r);
        return DD_OK;
    });
}

SDSIM_EXPORT DDGetMID(A buf, A len, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) -> DDStatus {
        if (!buf) return SDSIM_ERR_PARAM;
        if (len < SDSIM_MID_SIZE) return SDSIM_ERR_LENGTH;
        std::memcpy(reinterpret_cast<void *>(buf), card.Info().mediaId, SDSIM_MID_SIZE);
        return DD_OK;
    });
}

// ---- Block transfers: (buffer, first block, length in bytes) ----------------------

SDSIM_EXPORT DDSecureRead(A buf, A start, A len, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) {
        return buf ? card.Read(Area::User, start, reinterpret_cast<void *>(buf), len) : SDSIM_ERR_PARAM;
    });
}

SDSIM_EXPORT DDSecureWrite(A buf, A start, A len, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) {
        return buf ? card.Write(Area::User, start, reinterpret_cast<const void *>(buf), len)
                   : SDSIM_ERR_PARAM;
    });
}

SDSIM_EXPORT DDReadPT(A buf, A start, A len, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) {
        return buf ? card.Read(Area::Protected, start, reinterpret_cast<void *>(buf), len)
                   : SDSIM_ERR_PARAM;
    });
}

SDSIM_EXPORT DDWritePT(A buf, A start, A len, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) {
        return buf ? card.Write(Area::Protected, start, reinterpret_cast<const void *>(buf), len)
                   : SDSIM_ERR_PARAM;
    });
}

// (buffer, buffer length, offset into the block, optional cell for the bytes
// stored).
SDSIM_EXPORT DDReadMKB(A buf, A len, A offset, A copiedCell, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) -> DDStatus {
        if (!buf) return SDSIM_ERR_PARAM;
        uint32_t copied = 0;
        const DDStatus r = card.ReadMkb(offset, reinterpret_cast<void *>(buf), len, copied);
        if (copiedCell) Store(copiedCell, copied);
        return r;
    });
}

// ---- Challenge and response ---------------------------------------------------------
// The host sends a challenge and reads the card's answer to it; it reads the
// card's challenge and sends its own answer, which the card checks.

SDSIM_EXPORT DDSetChallenge(A challenge, uint32_t h) {
    return CardOp(h, [&](Session &s, Card &) -> DDStatus {
        if (!challenge) return SDSIM_ERR_PARAM;
        std::memcpy(s.hostChallenge, reinterpret_cast<const void *>(challenge), SDSIM_EXCHANGE_SIZE);
        s.hostChallengeSet = true;
        return DD_OK;
    });
}

SDSIM_EXPORT DDGetResponse(A response, uint32_t h) {
    return CardOp(h, [&](Session &s, Card &card) -> DDStatus {
        if (!response) return SDSIM_ERR_PARAM;
        if (!s.hostChallengeSet) return SDSIM_ERR_SEQUENCE;
        Answer(card, s.hostChallenge, reinterpret_cast<uint8_t *>(response));
        return DD_OK;
    });
}

SDSIM_EXPORT DDGetChallenge(A challenge, uint32_t h) {
    return CardOp(h, [&](Session &s, Card &) -> DDStatus {
        if (!challenge) return SDSIM_ERR_PARAM;
        uint32_t x = 0x9E3779B9u * ++g_challengeCount + h; // a new challenge every time
        for (uint8_t &b : s.cardChallenge) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        std::memcpy(reinterpret_cast<void *>(challenge), s.cardChallenge, SDSIM_EXCHANGE_SIZE);
        s.cardChallengeOut = true;
        return DD_OK;
    });
}

// One answer per challenge: right or wrong, the next try needs a new one.
SDSIM_EXPORT DDSetResponse(A response, uint32_t h) {
    return CardOp(h, [&](Session &s, Card &card) -> DDStatus {
        if (!response) return SDSIM_ERR_PARAM;
        if (!s.cardChallengeOut) return SDSIM_ERR_SEQUENCE;
        uint8_t expected[SDSIM_EXCHANGE_SIZE];
        Answer(card, s.cardChallenge, expected);
        s.cardChallengeOut = false;
        s.authenticated =
            std::memcmp(expected, reinterpret_cast<const void *>(response), SDSIM_EXCHANGE_SIZE) == 0;
        return s.authenticated ? DD_OK : SDSIM_ERR_AUTH;
    });
}

// ---- Erase and control ------------------------------------------------------------
// DDChangeSA is not exported: the library answers DD_ERR_NOT_SUPPORTED.

// (first block, block count; 0 means to the end) of the user area.
SDSIM_EXPORT DDErase(A start, A count, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) { return card.Erase(Area::User, start, count); });
}

// The whole protected area; the argument is reserved and must be 0.
SDSIM_EXPORT DDSecureErase(A reserved, uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) {
        return reserved ? SDSIM_ERR_PARAM : card.Erase(Area::Protected, 0, 0);
    });
}

// (code, in, in length, out, out length, optional cell for the out bytes
// stored or needed, reserved 0).
SDSIM_EXPORT DDIOControl(A code, A in, A inLen, A out, A outLen, A outUsedCell, A reserved,
                         uint32_t h) {
    return CardOp(h, [&](Session &, Card &card) -> DDStatus {
        if (reserved) return SDSIM_ERR_PARAM;
        switch (code) {
        case SDSIM_IOCTL_IMAGE_PATH: {
            const std::string &path = card.Config().image;
            const uint32_t need = static_cast<uint32_t>(path.size() + 1);
            if (outUsedCell) Store(outUsedCell, need);
            if (!out) return SDSIM_ERR_PARAM;
            if (outLen < need) return SDSIM_ERR_LENGTH;
            std::memcpy(reinterpret_cast<void *>(out), path.c_str(), need);
            return DD_OK;
        }
        case SDSIM_IOCTL_WRITE_PROTECT: {
            if (!in) return SDSIM_ERR_PARAM;
            if (inLen != 4) return SDSIM_ERR_LENGTH;
            uint32_t on;
            std::memcpy(&on, reinterpret_cast<const void *>(in), 4);
            if (on > 1) return SDSIM_ERR_PARAM;
            card.SetWriteProtect(on == 1);
            if (outUsedCell) Store(outUsedCell, 0);
            return DD_OK;
        }
        default:
            return SDSIM_ERR_PARAM;
        }
    });
}

VANTRELL_PLUGIN_CHECK_ENTRIES();
