// The card commands: list, check, identify, read, write, erase.
#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <vector>

#include "ddtool.h"
#include "sdsim.h"

namespace ddtool {
namespace {

constexpr uint32_t kChunkBlocks = 64; // blocks per call in long transfers

std::string Hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02X", p[i]), s += b;
    return s;
}

std::string Blocks(uint64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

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

// ddtool moves blocks of SDSim's size; only a read to the end of the area
// asks the card how big the area is.
constexpr uint32_t kBlockSize = SDSIM_BLOCK_SIZE;

bool AreaBlocks(const Session &s, bool protectedArea, uint64_t &blocks) {
    CardIdentity id{};
    const DDStatus r = Identify(s.Handle(), id);
    if (r != DD_OK) return Report("DDIdentify", r), false;
    blocks = protectedArea ? id.protectedBlocks : id.userBlocks;
    return true;
}

} // namespace

int CmdList(const Args &args) {
    if (!args.empty()) return Usage("list");
    Session lib;
    if (!lib.Ok()) return kExitFailed;
    uint32_t mask = 0;
    if (Report("DDEnumSDDrive", DDEnumSDDrive(&mask)) != DD_OK) return kExitFailed;
    std::printf("drive mask 0x%08" PRIX32 "\n", mask);
    if (mask == 0) {
        std::printf("no drives: no plug-in serves one (see \"ddtool plugins\")\n");
        return kExitOk;
    }
    int exit = kExitOk;
    for (uint32_t d = 1; d <= DD_MAX_DRIVE; ++d) {
        if (!(mask & (1u << d))) continue;
        std::printf("\ndrive %" PRIu32 "\n", d);
        const DDStatus check = DDChkSDCard(d, 0);
        std::printf("  card check  %s\n", StatusText(check).c_str());
        uint32_t h = 0;
        const DDStatus init = DDInit(&h, d);
        std::printf("  open        %s\n", StatusText(init).c_str());
        if (check != DD_OK || init != DD_OK) exit = kExitFailed;
        if (init != DD_OK) continue;
        CardIdentity id{};
        const DDStatus ident = Identify(h, id);
        if (ident == DD_OK) {
            std::printf("  user area   %s\n", Size(id.userBlocks, id.blockSize).c_str());
            std::printf("  protected   %s\n", Size(id.protectedBlocks, id.blockSize).c_str());
        } else {
            std::printf("  identify    %s\n", StatusText(ident).c_str());
            exit = kExitFailed;
        }
        DDFini(h);
    }
    return exit;
}

int CmdCheck(const Args &args) {
    Options o;
    uint32_t drive;
    if (!ParseOptions(args, {}, {}, o) || !DriveArg("check", o, 1, drive)) return kExitUsage;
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
    std::printf("  date             %04" PRIu32 "-%02" PRIu32 "\n", id.date / 100, id.date % 100);
    std::printf("  flags            0x%" PRIX32 "%s%s%s\n", id.flags,
                id.flags & SDSIM_FLAG_WRITE_PROTECTED ? " write-protected" : "",
                id.flags & SDSIM_FLAG_LOCKED ? " locked" : "",
                id.flags & SDSIM_FLAG_AUTHENTICATED ? " authenticated" : "");
    uint8_t record[SDSIM_CID_SIZE] = {};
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
    if (!o.Number("start", start, hasStart) || !o.Number("blocks", blocks, hasBlocks) ||
        !o.Number("bytes", bytes, hasBytes) || (hasBlocks && hasBytes))
        return Usage("read");
    const bool pt = o.Has("protected");

    Session s(drive);
    if (!s.Ok()) return kExitFailed;
    const uint32_t blockSize = kBlockSize;
    if (hasBytes) blocks = (bytes + blockSize - 1) / blockSize;
    if (!hasBlocks && !hasBytes) {
        uint64_t areaBlocks;
        if (!AreaBlocks(s, pt, areaBlocks)) return kExitFailed;
        blocks = start < areaBlocks ? areaBlocks - start : 0;
    }
    if (!hasBytes) bytes = blocks * blockSize;

    std::ofstream out(o.positional[1], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "ddtool: cannot write %s\n", o.positional[1].c_str());
        return kExitHost;
    }
    std::vector<uint8_t> buf(size_t{kChunkBlocks} * blockSize);
    Progress progress("reading", blocks);
    uint64_t done = 0, written = 0;
    do { // at least one call, so that an empty or misplaced range gets the plug-in's answer
        const uint64_t n = std::min<uint64_t>(kChunkBlocks, blocks - done);
        const uintptr_t p = reinterpret_cast<uintptr_t>(buf.data());
        const DDStatus r = pt ? DDReadPT(p, start + done, n * blockSize, s.Handle())
                              : DDSecureRead(p, start + done, n * blockSize, s.Handle());
        if (r != DD_OK) {
            progress.Finish();
            Report(std::string(pt ? "DDReadPT" : "DDSecureRead") + " at block " +
                       std::to_string(start + done),
                   r);
            return kExitFailed;
        }
        const uint64_t keep = std::min<uint64_t>(n * blockSize, bytes - written);
        out.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(keep));
        written += keep;
        done += n;
        progress.Update(done);
    } while (done < blocks);
    progress.Finish();
    out.close();
    if (!out) {
        std::fprintf(stderr, "ddtool: cannot write %s\n", o.positional[1].c_str());
        return kExitHost;
    }
    std::printf("read %" PRIu64 " bytes (%s from block %" PRIu64 " of the %s area) into %s\n",
                written, Blocks(blocks).c_str(), start, pt ? "protected" : "user",
                o.positional[1].c_str());
    return kExitOk;
}

int CmdWrite(const Args &args) {
    Options o;
    uint32_t drive;
    if (!ParseOptions(args, {"start"}, {"protected"}, o) || !DriveArg("write", o, 2, drive))
        return kExitUsage;
    uint64_t start = 0;
    bool hasStart;
    if (!o.Number("start", start, hasStart)) return Usage("write");
    const bool pt = o.Has("protected");

    std::ifstream in(o.positional[1], std::ios::binary);
    if (!in.is_open()) {
        std::fprintf(stderr, "ddtool: cannot open %s\n", o.positional[1].c_str());
        return kExitHost;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "ddtool: cannot read %s\n", o.positional[1].c_str());
        return kExitHost;
    }

    Session s(drive);
    if (!s.Ok()) return kExitFailed;
    const uint32_t blockSize = kBlockSize;
    const uint64_t blocks = (data.size() + blockSize - 1) / blockSize;
    data.resize(blocks * blockSize, 0); // pad the last block

    Progress progress("writing", blocks);
    uint64_t done = 0;
    do {
        const uint64_t n = std::min<uint64_t>(kChunkBlocks, blocks - done);
        const uintptr_t p = reinterpret_cast<uintptr_t>(data.data() + done * blockSize);
        const DDStatus r = pt ? DDWritePT(p, start + done, n * blockSize, s.Handle())
                              : DDSecureWrite(p, start + done, n * blockSize, s.Handle());
        if (r != DD_OK) {
            progress.Finish();
            Report(std::string(pt ? "DDWritePT" : "DDSecureWrite") + " at block " +
                       std::to_string(start + done),
                   r);
            return kExitFailed;
        }
        done += n;
        progress.Update(done);
    } while (done < blocks);
    progress.Finish();
    std::printf("wrote %s (%s from block %" PRIu64 " of the %s area)\n", o.positional[1].c_str(),
                Blocks(blocks).c_str(), start, pt ? "protected" : "user");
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
    if (pt && (hasStart || hasBlocks)) return Usage("erase");
    Session s(drive);
    if (!s.Ok()) return kExitFailed;
    const DDStatus r = pt ? Report("DDSecureErase", DDSecureErase(0, s.Handle()))
                          : Report("DDErase", DDErase(start, blocks, s.Handle()));
    return r == DD_OK ? kExitOk : kExitFailed;
}

} // namespace ddtool
