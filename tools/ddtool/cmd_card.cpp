// The card commands: list, check, identify, read, write, erase.
#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ddtool.h"
#include "json_out.h"
#include "sdsim.h"

namespace ddtool {
namespace {

// Also sets how often a transfer looks for an interrupt and updates its progress, since both
// happen once per call.
constexpr uint32_t kChunkBlocks = 64; // blocks per call in long transfers

// Two digits per byte without separators: the bytes 0A FF give "0AFF". The comma operator keeps
// both steps inside the loop, which has no braces.
std::string Hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02X", p[i]), s += b;
    return s;
}

std::string Blocks(uint64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// Changes to MiB at exactly 1024 KiB: 2048 blocks of 512 bytes are 1024 KiB and print as "2048
// blocks (1.0 MiB)", while 2047 blocks print as 1023.5 KiB.
std::string Size(uint64_t blocks, uint32_t blockSize) {
    char b[64];
    const double kib = static_cast<double>(blocks) * blockSize / 1024.0;
    if (kib < 1024.0)
        std::snprintf(b, sizeof b, "%" PRIu64 " blocks (%.1f KiB)", blocks, kib);
    else
        std::snprintf(b, sizeof b, "%" PRIu64 " blocks (%.1f MiB)", blocks, kib / 1024.0);
    return b;
}

// The one positional drive argument that the card commands start with.
bool DriveArg(const std::string &cmd, const Options &o, size_t count, uint32_t &drive) {
    // `count` covers all positional arguments, so read and write ask for 2 (drive and file) and
    // the other commands for 1. Callers may use `drive` only after a true result.
    if (o.positional.size() != count) {
        Usage(cmd);
        return false;
    }
    return ParseDrive(o.positional[0], drive);
}

struct Transfer {
    uint32_t drive = 0;
    bool protectedArea = false;
    uint64_t start = 0;
};

// ddtool moves blocks of SDSim's size, and takes an area's size from
// DDIdentify's cells as SDSim fills them.
constexpr uint32_t kBlockSize = SDSIM_BLOCK_SIZE;

const char *AreaName(bool protectedArea) { return protectedArea ? "protected" : "user"; }

// The area's size in blocks, if the card tells it in that layout; otherwise
// false with the reason in `why`.
bool AreaBlocks(const Session &s, bool protectedArea, uint64_t &blocks, std::string &why,
                DDStatus &r) {
    CardIdentity id{};
    r = Identify(s.Handle(), id);
    if (r != DD_OK) {
        why = "DDIdentify answered " + StatusText(r);
        return false;
    }
    // Here the result is false although `r` is DD_OK. TellIfLocked then stays silent, and only
    // `why` explains the failure.
    if (id.blockSize != kBlockSize) {
        why = "DDIdentify gives a block size of " + std::to_string(id.blockSize) + ", not " +
              std::to_string(kBlockSize);
        return false;
    }
    blocks = protectedArea ? id.protectedBlocks : id.userBlocks;
    return true;
}

// "blocks 3 to 9", "block 3"
std::string Range(uint64_t first, uint64_t count) {
    // Both ends are included: first 3 and count 7 give "blocks 3 to 9". The count has to be at
    // least 1, as 0 would name an end before the start.
    if (count == 1) return "block " + std::to_string(first);
    return "blocks " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

// "256 blocks, 0 to 255"
std::string AreaExtent(uint64_t area) {
    // An empty area prints only "0 blocks", because area - 1 would wrap round to a huge number.
    return Blocks(area) + (area ? ", 0 to " + std::to_string(area - 1) : "");
}

// What a write that stopped at `done` of `total` blocks left on the card.
void TellWritten(uint64_t start, uint64_t done, uint64_t total, bool pt) {
    // Needs `done` below `total`, which holds inside the write loop. With start 100, done 64 and
    // total 200 it reports blocks 100 to 163 as written and blocks 164 to 299 as not written.
    if (done == 0)
        std::fprintf(stderr, "ddtool: nothing was written to the card\n");
    else
        std::fprintf(stderr, "ddtool: %s of the %s area were written (%" PRIu64 " of %" PRIu64
                             "); %s were not\n",
                     Range(start, done).c_str(), AreaName(pt), done, total,
                     Range(start + done, total - done).c_str());
}

// A drive another process locked is told as such: the user's next step is
// to find the holder, not to give a size.
bool TellIfLocked(uint32_t drive, const std::string &call, DDStatus r, const std::string &outcome) {
    // Any other status, DD_OK included, gives false without a message. Callers can therefore pass
    // a status on unchecked and go on with their own handling.
    if (r != DD_ERR_LOCKED_BY_OTHER) return false;
    std::fprintf(stderr,
                 "ddtool: drive %" PRIu32 " is locked by another process (%s answered %s): %s. "
                 "\"ddtool locks\" shows who holds it.\n",
                 drive, call.c_str(), StatusText(r).c_str(), outcome.c_str());
    return true;
}

} // namespace

int CmdList(const Args &args) {
    Options o;
    if (!ParseOptions(args, {}, {"json"}, o) || !o.positional.empty()) return Usage("list");
    const bool json = o.Has("json");
    WarnOfOtherCopy();
    Json doc = JsonDocument("list");
    doc["library"] = LoadedLibraryPath();
    const std::string other = OtherSystemCopy();
    doc["system_copy"] = other.empty() ? Json(nullptr) : Json(other);
    Session lib;
    doc["sysinit"] = StatusJson(lib.Failure());
    // These keys are filled in ahead, so a document printed after an early failure has the same
    // keys as a complete one.
    doc["enum"] = nullptr;
    doc["mask"] = nullptr;
    doc["drives"] = Json::array();
    // Every return from here on goes through this, so that --json prints its document on failure
    // too, with the statuses gathered so far.
    auto done = [&](int exit) {
        if (json) PrintJson(doc);
        return exit;
    };
    if (!lib.Ok()) return done(kExitFailed);
    uint32_t mask = 0;
    const DDStatus enumerated = DDEnumSDDrive(&mask);
    doc["enum"] = StatusJson(enumerated);
    doc["mask"] = mask;
    if (!json) Report("DDEnumSDDrive", enumerated);
    if (enumerated != DD_OK) return done(kExitFailed);
    if (!json) std::printf("drive mask 0x%08" PRIX32 "\n", mask);
    // An empty mask is not an error: the loop below finds nothing and the command ends with
    // kExitOk.
    if (mask == 0 && !json) std::printf("no drives: no plug-in serves one (see \"ddtool plugins\")\n");
    int exit = kExitOk;
    for (uint32_t d = 1; d <= DD_MAX_DRIVE; ++d) {
        // Bit d stands for drive d, and bit 0 is not looked at: a mask of 0x30 means drives 4 and
        // 5.
        if (!(mask & (1u << d))) continue;
        Json drive;
        drive["drive"] = d;
        const DDStatus check = DDChkSDCard(d, 0);
        uint32_t h = 0;
        // The drive is opened even when the card check failed, so that both results are shown. One
        // failure makes the exit code kExitFailed, but the remaining drives are still listed.
        const DDStatus init = DDInit(&h, d);
        drive["card_check"] = StatusJson(check);
        drive["open"] = StatusJson(init);
        if (!json) {
            std::printf("\ndrive %" PRIu32 "\n", d);
            std::printf("  card check  %s\n", StatusText(check).c_str());
            std::printf("  open        %s\n", StatusText(init).c_str());
        }
        if (check != DD_OK || init != DD_OK) exit = kExitFailed;
        if (init == DD_OK) {
            CardIdentity id{};
            const DDStatus ident = Identify(h, id);
            drive["identify"] = StatusJson(ident);
            if (ident == DD_OK) {
                drive["block_size"] = id.blockSize;
                drive["user_blocks"] = id.userBlocks;
                drive["protected_blocks"] = id.protectedBlocks;
                if (!json) {
                    std::printf("  user area   %s\n", Size(id.userBlocks, id.blockSize).c_str());
                    std::printf("  protected   %s\n", Size(id.protectedBlocks, id.blockSize).c_str());
                }
            } else {
                if (!json) std::printf("  identify    %s\n", StatusText(ident).c_str());
                exit = kExitFailed;
            }
            // Reached only when DDInit succeeded, whether or not the identify did, so each handle
            // is closed before the next drive is opened.
            DDFini(h);
        }
        doc["drives"].push_back(drive);
    }
    return done(exit);
}

int CmdCheck(const Args &args) {
    Options o;
    uint32_t drive;
    if (!ParseOptions(args, {}, {}, o) || !DriveArg("check", o, 1, drive)) return kExitUsage;
    // No drive is opened here, as DDChkSDCard takes the drive number and not a handle.
    Session lib;
    if (!lib.Ok()) return kExitFailed;
    return Report("DDChkSDCard", DDChkSDCard(drive, 0)) == DD_OK ? kExitOk : kExitFailed;
}

int CmdIdentify(const Args &args) {
    Options o;
    uint32_t drive;
    if (!ParseOptions(args, {}, {}, o) || !DriveArg("identify", o, 1, drive)) return kExitUsage;
    Session s(drive);
    if (!s.Ok()) return kExitFailed;
    CardIdentity id{};
    // Each step prints its part before the next call is made, so a later failure leaves the
    // earlier lines on the screen and changes only the exit code.
    if (Report("DDIdentify", Identify(s.Handle(), id)) != DD_OK) return kExitFailed;
    std::printf("  drive            %" PRIu32 "\n", id.drive);
    std::printf("  block size       %" PRIu32 "\n", id.blockSize);
    std::printf("  user area        %s\n", Size(id.userBlocks, id.blockSize).c_str());
    std::printf("  protected area   %s\n", Size(id.protectedBlocks, id.blockSize).c_str());
    std::printf("  media key block  %" PRIu32 " bytes\n", id.mkbBytes);
    std::printf("  manufacturer     0x%02" PRIX32 "\n", id.manufacturer);
    std::printf("  OEM              0x%04" PRIX32 "\n", id.oem);
    std::printf("  revision         0x%02" PRIX32 "\n", id.revision);
    std::printf("  serial           0x%08" PRIX32 "\n", id.serial);
    // The date is one decimal number, year times 100 plus month: 201907 prints as 2019-07.
    std::printf("  date             %04" PRIu32 "-%02" PRIu32 "\n", id.date / 100, id.date % 100);
    // The raw value comes first, so bits without a word of their own can still be seen.
    std::printf("  flags            0x%" PRIX32 "%s%s%s\n", id.flags,
                id.flags & SDSIM_FLAG_WRITE_PROTECTED ? " write-protected" : "",
                id.flags & SDSIM_FLAG_LOCKED ? " locked" : "",
                id.flags & SDSIM_FLAG_AUTHENTICATED ? " authenticated" : "");
    uint8_t record[SDSIM_CID_SIZE] = {};
    // The library takes the buffer's address as an integer. The array has to stay in scope until
    // its contents have been printed below.
    if (Report("DDSecureIdentify", DDSecureIdentify(reinterpret_cast<uintptr_t>(record), s.Handle())) !=
        DD_OK)
        return kExitFailed;
    std::printf("  record           %s\n", Hex(record, sizeof record).c_str());
    uint8_t mid[SDSIM_MID_SIZE] = {};
    if (Report("DDGetMID", DDGetMID(reinterpret_cast<uintptr_t>(mid), sizeof mid, s.Handle())) != DD_OK)
        return kExitFailed;
    std::printf("  media ID         %s\n", Hex(mid, sizeof mid).c_str());
    return kExitOk;
}

int CmdRead(const Args &args) {
    Options o;
    uint32_t drive;
    if (!ParseOptions(args, {"start", "blocks", "bytes"}, {"protected"}, o) ||
        !DriveArg("read", o, 2, drive))
        return kExitUsage;
    uint64_t start = 0, blocks = 0, bytes = 0;
    bool hasStart, hasBlocks, hasBytes;
    // --blocks and --bytes both set the length, so giving both is refused instead of letting one
    // win.
    if (!o.Number("start", start, hasStart) || !o.Number("blocks", blocks, hasBlocks) ||
        !o.Number("bytes", bytes, hasBytes) || (hasBlocks && hasBytes))
        return Usage("read");
    // An explicit zero is turned down before the output is opened. Leaving both options out is
    // different: it means reading from `start` to the end of the area.
    if ((hasBlocks && blocks == 0) || (hasBytes && bytes == 0)) {
        std::fprintf(stderr, "ddtool: nothing to read: --%s 0\n", hasBlocks ? "blocks" : "bytes");
        return kExitUsage;
    }
    const bool pt = o.Has("protected");
    const std::string &path = o.positional[1];

    // A regular file is replaced only once every block has been read: a
    // failed read leaves the old file as it was (see OutputFile).
    OutputFile out(path);
    // Opened before the card, so an output that cannot be opened ends the command before any drive
    // is used.
    if (!out.Open()) return kExitHost;
    Session s(drive);
    if (!s.Ok()) return kExitFailed;
    const uint32_t blockSize = kBlockSize;
    // Rounds up, as the card is read in whole blocks: with blocks of 512 bytes, 1000 bytes take
    // (1000 + 511) / 512 = 2 blocks. `bytes` keeps the exact length for trimming later.
    if (hasBytes) blocks = (bytes + blockSize - 1) / blockSize;
    uint64_t areaBlocks = 0;
    std::string why;
    DDStatus identified;
    // An unknown size does not end the command by itself. With --blocks or --bytes the read goes
    // ahead without the range check, and the library's status decides.
    const bool sizeKnown = AreaBlocks(s, pt, areaBlocks, why, identified);
    if (TellIfLocked(drive, "DDIdentify", identified, "nothing read, " + out.AfterFailure()))
        return kExitFailed;
    if (!hasBlocks && !hasBytes) {
        if (!sizeKnown) {
            std::fprintf(stderr, "ddtool: the card's size cannot be told (%s); give --blocks N\n",
                         why.c_str());
            return kExitFailed;
        }
        // Without the test, a start past the end would make the subtraction wrap. With an area of
        // 100 blocks and a start of 100, blocks becomes 1, and the check below reports block 100
        // as outside.
        blocks = start < areaBlocks ? areaBlocks - start : 1; // 1: for the message below
    }
    // Compares with what is left after `start` instead of adding start and blocks, a sum that
    // could overflow. The first test has to come first, since it keeps the subtraction from
    // wrapping.
    if (sizeKnown && (start >= areaBlocks || blocks > areaBlocks - start)) {
        std::fprintf(stderr,
                     "ddtool: range error: %s %s outside the %s area, which has %s; nothing read, "
                     "%s\n",
                     Range(start, blocks).c_str(), blocks == 1 ? "is" : "are", AreaName(pt),
                     AreaExtent(areaBlocks).c_str(), out.AfterFailure().c_str());
        return kExitFailed;
    }
    if (!hasBytes) bytes = blocks * blockSize;

    CatchInterrupts();
    std::vector<uint8_t> buf(size_t{kChunkBlocks} * blockSize);
    Progress progress("reading", blocks);
    uint64_t done = 0, written = 0;
    while (done < blocks) {
        // Looked at only between calls, so a transfer that has begun is finished first.
        if (Interrupted()) {
            progress.Finish();
            std::fprintf(stderr, "ddtool: interrupted after %" PRIu64 " of %" PRIu64
                                 " blocks; nothing saved, %s\n",
                         done, blocks, out.AfterFailure().c_str());
            return kExitInterrupted;
        }
        // The last call takes what remains: 150 blocks are read as 64, 64 and 22.
        const uint64_t n = std::min<uint64_t>(kChunkBlocks, blocks - done);
        const uintptr_t p = reinterpret_cast<uintptr_t>(buf.data());
        // The position is given in blocks but the length in bytes. The protected area has its own
        // entry point with the same arguments.
        const DDStatus r = pt ? DDReadPT(p, start + done, n * blockSize, s.Handle())
                              : DDSecureRead(p, start + done, n * blockSize, s.Handle());
        if (r != DD_OK) {
            progress.Finish();
            const std::string call = std::string(pt ? "DDReadPT" : "DDSecureRead");
            if (!TellIfLocked(drive, call, r, "nothing saved, " + out.AfterFailure())) {
                Report(call + " at block " + std::to_string(start + done), r);
                std::fprintf(stderr, "ddtool: nothing saved, %s\n", out.AfterFailure().c_str());
            }
            return kExitFailed;
        }
        // Cuts the padding that rounding up to whole blocks added: for 1000 bytes in 512-byte
        // blocks, 1024 bytes are read and 1000 kept. Without --bytes this is always the whole
        // chunk.
        const uint64_t keep = std::min<uint64_t>(n * blockSize, bytes - written);
        if (!out.Write(buf.data(), static_cast<size_t>(keep))) return kExitHost;
        written += keep;
        done += n;
        progress.Update(done);
        StepDone();
    }
    progress.Finish();
    // Reached only when all blocks have been read and written out. A failure here concerns the
    // output and not the card, hence kExitHost.
    if (!out.Commit()) return kExitHost;
    // Not into the bytes themselves when they went to stdout.
    std::fprintf(out.IsStdout() ? stderr : stdout,
                 "read %" PRIu64 " bytes (%s from block %" PRIu64 " of the %s area) into %s\n",
                 written, Blocks(blocks).c_str(), start, AreaName(pt),
                 path == "-" ? "standard output" : path.c_str());
    return kExitOk;
}

int CmdWrite(const Args &args) {
    Options o;
    uint32_t drive;
    if (!ParseOptions(args, {"start", "blocks"}, {"protected"}, o) || !DriveArg("write", o, 2, drive))
        return kExitUsage;
    uint64_t start = 0, blocks = 0;
    bool hasStart, hasBlocks;
    if (!o.Number("start", start, hasStart) || !o.Number("blocks", blocks, hasBlocks))
        return Usage("write");
    const bool pt = o.Has("protected");
    const std::string &path = o.positional[1];

    std::vector<uint8_t> data;
    // The whole file is in memory before the drive is opened, so a file that cannot be read leaves
    // the card untouched.
    if (!ReadLocalFile(path, false, data)) return kExitHost;
    const uint32_t blockSize = kBlockSize;
    const uint64_t fileBlocks = (data.size() + blockSize - 1) / blockSize;
    // --blocks may ask for more than the file holds, and the rest is filled with zeros. It may not
    // ask for less, since that would silently cut the file short.
    if (hasBlocks && (blocks == 0 || blocks < fileBlocks)) {
        std::fprintf(stderr, "ddtool: %s is %s, more than --blocks %" PRIu64 ": nothing written\n",
                     path.c_str(), Blocks(fileBlocks).c_str(), blocks);
        return kExitUsage;
    }
    if (!hasBlocks) blocks = fileBlocks;

    Session s(drive);
    if (!s.Ok()) return kExitFailed;
    // Every block is checked against the card before the first is written.
    uint64_t areaBlocks = 0;
    std::string why;
    DDStatus identified;
    const bool sizeKnown = AreaBlocks(s, pt, areaBlocks, why, identified);
    if (TellIfLocked(drive, "DDIdentify", identified, "nothing written")) return kExitFailed;
    // Stricter than CmdRead: when the size is unknown, only an explicit --blocks lets the write go
    // on, because a write that runs past the end could leave the card half changed.
    if (sizeKnown) {
        if (start >= areaBlocks || blocks > areaBlocks - start) {
            std::fprintf(stderr, "ddtool: %s needs %s from block %" PRIu64 ", but the %s area has %s: nothing written\n",
                         path.c_str(), Blocks(blocks).c_str(), start, AreaName(pt),
                         AreaExtent(areaBlocks).c_str());
            return kExitFailed;
        }
    } else if (!hasBlocks) {
        std::fprintf(stderr, "ddtool: the card's size cannot be told (%s), so %s cannot be checked "
                             "against it: nothing written. Give --blocks N to write N blocks from "
                             "block %" PRIu64 " anyway.\n",
                     why.c_str(), path.c_str(), start);
        return kExitFailed;
    }
    // Done after the range check, so that a --blocks value far beyond a known area is refused
    // before memory is taken for it.
    data.resize(blocks * blockSize, 0); // pad the last block, or up to --blocks

    CatchInterrupts();
    Progress progress("writing", blocks);
    uint64_t done = 0;
    while (done < blocks) {
        if (Interrupted()) {
            progress.Finish();
            std::fprintf(stderr, "ddtool: interrupted\n");
            TellWritten(start, done, blocks, pt);
            return kExitInterrupted;
        }
        const uint64_t n = std::min<uint64_t>(kChunkBlocks, blocks - done);
        // All the data is already in one buffer, so each call gets a pointer into it, moved on by
        // the blocks written so far.
        const uintptr_t p = reinterpret_cast<uintptr_t>(data.data() + done * blockSize);
        const DDStatus r = pt ? DDWritePT(p, start + done, n * blockSize, s.Handle())
                              : DDSecureWrite(p, start + done, n * blockSize, s.Handle());
        if (r != DD_OK) {
            progress.Finish();
            const std::string call = std::string(pt ? "DDWritePT" : "DDSecureWrite");
            // The lock message says that nothing was written, which is true only before the first
            // successful call. Once done is above 0, the status and the written range are reported
            // instead.
            if (done > 0 || !TellIfLocked(drive, call, r, "nothing written")) {
                Report(call + " at block " + std::to_string(start + done), r);
                TellWritten(start, done, blocks, pt);
            }
            return kExitFailed;
        }
        // Counted only after the call has succeeded, so the blocks of a failed call are reported
        // as not written.
        done += n;
        progress.Update(done);
        StepDone();
    }
    progress.Finish();
    std::printf("wrote %s (%s from block %" PRIu64 " of the %s area)\n", path.c_str(),
                Blocks(blocks).c_str(), start, AreaName(pt));
    return kExitOk;
}

int CmdErase(const Args &args) {
    Options o;
    uint32_t drive;
    if (!ParseOptions(args, {"start", "blocks"}, {"protected"}, o) || !DriveArg("erase", o, 1, drive))
        return kExitUsage;
    uint64_t start = 0, blocks = 0;
    bool hasStart, hasBlocks;
    if (!o.Number("start", start, hasStart) || !o.Number("blocks", blocks, hasBlocks))
        return Usage("erase");
    const bool pt = o.Has("protected");
    // The protected area is erased through a call that takes no range. A range given with
    // --protected is therefore refused, not ignored.
    if (pt && (hasStart || hasBlocks)) return Usage("erase");
    Session s(drive);
    if (!s.Ok()) return kExitFailed;
    // The range goes to DDErase as given, without asking for the area's size first, so a bad range
    // shows up as the library's status. Options left out are passed as 0.
    const DDStatus r = pt ? Report("DDSecureErase", DDSecureErase(0, s.Handle()))
                          : Report("DDErase", DDErase(start, blocks, s.Handle()));
    return r == DD_OK ? kExitOk : kExitFailed;
}

} // namespace ddtool
