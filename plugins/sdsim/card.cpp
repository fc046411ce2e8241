// The image file of a simulated card: making, checking, reading, writing.
#include "card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sdsim.h"

namespace sdsim {
namespace {

constexpr char kMagic[8] = {'S', 'D', 'S', 'I', 'M', 'I', 'M', 'G'};
constexpr uint32_t kVersion = 1;
// The header fills one whole block, so both areas start on a block boundary of the file.
constexpr uint64_t kHeaderSize = SDSIM_BLOCK_SIZE;

// Stores v low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t *p) {
    // The top byte is widened before the shift because a uint8_t promotes to int, and a value of
    // 0x80 or more shifted by 24 would not fit there.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Header fields after the magic, in file order.
struct HeaderField {
    size_t offset;
    uint32_t CardInfo::*field;
};
// MakeImage and Validate both walk this table, so a field added here is written and read at the
// same offset. The gaps belong to the fields placed by the constants below; the media ID is eight
// bytes and cannot go through Put32.
constexpr HeaderField kFields[] = {
    {16, &CardInfo::userBlocks}, {20, &CardInfo::protectedBlocks},
    {36, &CardInfo::manufacturer}, {40, &CardInfo::oem},
    {44, &CardInfo::revision}, {48, &CardInfo::serial}, {52, &CardInfo::date},
};
constexpr size_t kVersionAt = 8, kBlockSizeAt = 12, kMkbSizeAt = 24, kMediaIdAt = 28;

// The exact file length the header implies. The sum is widened to 64 bits before multiplying,
// since two 32-bit block counts times 512 can exceed 32 bits. The defaults give 512 + (64 + 4096)
// x 512 + 4096 = 2134528 bytes.
uint64_t ImageSize(const CardInfo &info) {
    return kHeaderSize + (uint64_t{info.protectedBlocks} + info.userBlocks) * SDSIM_BLOCK_SIZE +
           SDSIM_MKB_SIZE;
}

// The media key block of a fresh card: a tag and filler drawn from the
// media ID, so that every card's block differs.
void FillMkb(uint8_t *mkb, const uint8_t (&mid)[8]) {
    // Folds each byte of the media ID into x, which then seeds the filler, so the same ID always
    // yields the same block.
    uint32_t x = 2166136261u;
    for (uint8_t b : mid) x = (x ^ b) * 16777619u;
    std::memcpy(mkb, "MKB1", 4);
    for (uint32_t i = 4; i < SDSIM_MKB_SIZE; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        mkb[i] = static_cast<uint8_t>(x);
    }
}

} // namespace

// Prints the complaint unless its text equals the last one, and hands back the status so callers
// can return the result directly. Only the text is compared, not the status. A successful Open
// clears the memory, so a fault that returns after that is told again.
DDStatus Card::Fail(DDStatus status, const std::string &what) const {
    // A host that polls (ddtool watch) would get the same line every time.
    if (what == lastComplaint_) return status;
    lastComplaint_ = what;
    std::fprintf(stderr, "SDSim: drive %u, image %s: %s (%s)\n", static_cast<unsigned>(config_.number),
                 config_.image.c_str(), what.c_str(), sdsim_status_name(status));
    std::fflush(stderr);
    return status;
}

// Built under a temporary name and renamed when complete, so that no
// process ever opens half an image.
DDStatus Card::MakeImage() const {
    CardInfo info;
    const CardProps &p = config_.props;
    info.userBlocks = p.userBlocks;
    info.protectedBlocks = p.protectedBlocks;
    std::memcpy(info.mediaId, p.mediaId, sizeof info.mediaId);
    info.manufacturer = p.manufacturer, info.oem = p.oem, info.revision = p.revision;
    info.serial = p.serial, info.date = p.date;

    std::vector<uint8_t> header(kHeaderSize, 0);
    std::memcpy(header.data(), kMagic, sizeof kMagic);
    Put32(&header[kVersionAt], kVersion);
    Put32(&header[kBlockSizeAt], SDSIM_BLOCK_SIZE);
    Put32(&header[kMkbSizeAt], SDSIM_MKB_SIZE);
    std::memcpy(&header[kMediaIdAt], info.mediaId, sizeof info.mediaId);
    for (const HeaderField &f : kFields) Put32(&header[f.offset], info.*f.field);

    const std::string temp = config_.image + ".new";
    std::error_code ec;
    // Create refuses an existing file, so a leftover from an interrupted attempt has to go first.
    std::filesystem::remove(temp, ec);
    ImageFile out;
    if (!out.Create(temp))
        return Fail(SDSIM_ERR_NO_IMAGE, "cannot make " + temp + ": " + LastSystemError());
    bool ok = out.WriteAt(0, header.data(), header.size());
    const uint64_t areasEnd = ImageSize(info) - SDSIM_MKB_SIZE;
    std::vector<uint8_t> zeros(1u << 20, 0);
    // Fills both areas in 1 MiB pieces, the last one cut to fit: the default card takes two full
    // pieces and one of 32768 bytes. A failed write ends the loop through ok.
    for (uint64_t at = kHeaderSize; ok && at < areasEnd; at += zeros.size())
        ok = out.WriteAt(at, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), areasEnd - at)));
    std::vector<uint8_t> mkb(SDSIM_MKB_SIZE);
    FillMkb(mkb.data(), info.mediaId);
    ok = ok && out.WriteAt(areasEnd, mkb.data(), mkb.size());
    // Closed before the rename, because Windows can refuse to rename a file that is still open.
    out.Close();
    if (ok) std::filesystem::rename(temp, config_.image, ec);
    if (!ok || ec) {
        // The reason is put together before the cleanup below, which reuses ec and would overwrite
        // the rename's error.
        const std::string why = ok ? "cannot rename " + temp + " to it: " + ec.message()
                                   : "cannot write " + temp + ": " + LastSystemError();
        std::filesystem::remove(temp, ec);
        return Fail(SDSIM_ERR_NO_IMAGE, why);
    }
    return DD_OK;
}

// Reads the header into info_ and checks that the file is what it claims.
DDStatus Card::Validate() {
    uint8_t header[kHeaderSize];
    uint64_t size = 0;
    // The size is tested before the read, so a file too short for a header is never parsed.
    if (!file_.Size(size) || size < kHeaderSize || !file_.ReadAt(0, header, sizeof header))
        return Fail(SDSIM_ERR_BAD_IMAGE, "shorter than an SDSim header, or unreadable");
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || Get32(&header[kVersionAt]) != kVersion ||
        Get32(&header[kBlockSizeAt]) != SDSIM_BLOCK_SIZE ||
        Get32(&header[kMkbSizeAt]) != SDSIM_MKB_SIZE)
        return Fail(SDSIM_ERR_BAD_IMAGE, "not an SDSim image (no SDSIMIMG version 1 header)");
    CardInfo info;
    std::memcpy(info.mediaId, &header[kMediaIdAt], sizeof info.mediaId);
    for (const HeaderField &f : kFields) info.*f.field = Get32(&header[f.offset]);
    // The length must match exactly, because the media key block is located by counting back from
    // the computed end. Neither area may be empty.
    if (info.userBlocks == 0 || info.protectedBlocks == 0 || size != ImageSize(info))
        return Fail(SDSIM_ERR_BAD_IMAGE, std::to_string(size) + " bytes long, but its header makes it " +
                                             std::to_string(ImageSize(info)));
    // Stored only after every check has passed, so a rejected file leaves info_ as it was.
    info_ = info;
    return DD_OK;
}

// Only the first user touches the file; later ones just raise the count. A failure leaves users_
// at 0, so the next call starts over and must not be paired with a Close.
DDStatus Card::Open() {
    if (users_ > 0) {
        ++users_;
        return DD_OK;
    }
    std::string why;
    if (config_.privateFolder &&
        !PreparePrivateFolder(std::filesystem::path(config_.image).parent_path().string(), why))
        return Fail(SDSIM_ERR_NO_IMAGE, why);
    if (!file_.Open(config_.image)) {
        // Saved now, since the exists call below may replace the system's last error.
        const std::string reason = LastSystemError();
        std::error_code ec;
        // A file that is there but cannot be opened is reported and never replaced by a fresh
        // card.
        if (std::filesystem::exists(config_.image, ec))
            return Fail(SDSIM_ERR_NO_IMAGE, "cannot be opened: " + reason);
        if (!config_.create) return Fail(SDSIM_ERR_NO_IMAGE, "missing, and create = no");
        if (DDStatus made = MakeImage(); made != DD_OK) return made;
        if (!file_.Open(config_.image))
            return Fail(SDSIM_ERR_NO_IMAGE, "cannot be opened: " + LastSystemError());
    }
    // A newly made image passes through the same check, which is also what fills info_.
    if (DDStatus valid = Validate(); valid != DD_OK) {
        file_.Close();
        return valid;
    }
    users_ = 1;
    lastComplaint_.clear();
    return DD_OK;
}

void Card::Close() {
    // A Close too many is ignored rather than wrapping the count. After two Opens, the first Close
    // leaves one user and the file open.
    if (users_ == 0 || --users_ > 0) return;
    file_.Close(); // drops the image lock with it
    lockHolder_ = 0;
}

// The protected area comes first, so the user area's offset depends on its size: with 64 protected
// blocks it starts at 512 + 64 x 512 = 33280. Needs info_ from a successful Validate.
uint64_t Card::AreaOffset(Area area) const {
    return area == Area::Protected ? kHeaderSize
                                   : kHeaderSize + uint64_t{info_.protectedBlocks} * SDSIM_BLOCK_SIZE;
}

uint32_t Card::AreaBlocks(Area area) const {
    return area == Area::Protected ? info_.protectedBlocks : info_.userBlocks;
}

// Written so that no sum can wrap, whatever the caller passes.
bool Card::InArea(Area area, uintptr_t start, uintptr_t blocks) const {
    const uint32_t total = AreaBlocks(area);
    // The first test keeps the subtraction from going below zero. With 4096 blocks, start 4090
    // accepts 6 blocks and refuses 7.
    return start <= total && blocks <= total - start;
}

DDStatus Card::Read(Area area, uintptr_t start, void *buf, uintptr_t len) const {
    // Bad arguments return a bare status; only a failed file access goes through Fail and is
    // printed.
    if (len == 0 || len % SDSIM_BLOCK_SIZE != 0) return SDSIM_ERR_LENGTH;
    if (!InArea(area, start, len / SDSIM_BLOCK_SIZE)) return SDSIM_ERR_RANGE;
    const uint64_t at = AreaOffset(area) + uint64_t{start} * SDSIM_BLOCK_SIZE;
    return file_.ReadAt(at, buf, len) ? DD_OK : Fail(SDSIM_ERR_IO, "reading failed: " + LastSystemError());
}

DDStatus Card::Write(Area area, uintptr_t start, const void *buf, uintptr_t len) {
    // Tested first, so a protected card gives this status even for a bad length or range.
    if (writeProtect_) return SDSIM_ERR_WRITE_PROTECTED;
    if (len == 0 || len % SDSIM_BLOCK_SIZE != 0) return SDSIM_ERR_LENGTH;
    if (!InArea(area, start, len / SDSIM_BLOCK_SIZE)) return SDSIM_ERR_RANGE;
    const uint64_t at = AreaOffset(area) + uint64_t{start} * SDSIM_BLOCK_SIZE;
    return file_.WriteAt(at, buf, len) ? DD_OK : Fail(SDSIM_ERR_IO, "writing failed: " + LastSystemError());
}

DDStatus Card::Erase(Area area, uintptr_t start, uintptr_t count) {
    if (writeProtect_) return SDSIM_ERR_WRITE_PROTECTED;
    // Has to precede the next line, where a start beyond the area would make the subtraction wrap.
    if (start >= AreaBlocks(area)) return SDSIM_ERR_RANGE;
    if (count == 0) count = AreaBlocks(area) - start;
    if (!InArea(area, start, count)) return SDSIM_ERR_RANGE;
    std::vector<uint8_t> zeros(64 * SDSIM_BLOCK_SIZE, 0);
    const uint64_t end = AreaOffset(area) + (uint64_t{start} + count) * SDSIM_BLOCK_SIZE;
    // Writes zeros 64 blocks at a time, so 100 blocks take one piece of 64 and one of 36. If a
    // piece fails, those before it stay erased.
    for (uint64_t at = AreaOffset(area) + uint64_t{start} * SDSIM_BLOCK_SIZE; at < end; at += zeros.size())
        if (!file_.WriteAt(at, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - at))))
            return Fail(SDSIM_ERR_IO, "erasing failed: " + LastSystemError());
    return DD_OK;
}

DDStatus Card::ReadMkb(uintptr_t offset, void *buf, uintptr_t len, uint32_t &copied) const {
    copied = 0;
    if (len == 0) return SDSIM_ERR_LENGTH;
    if (offset >= SDSIM_MKB_SIZE) return SDSIM_ERR_RANGE;
    // A request running past the end is shortened, not refused: offset 4000 with len 200 copies 96
    // bytes.
    const uint32_t n = static_cast<uint32_t>(std::min<uintptr_t>(len, SDSIM_MKB_SIZE - offset));
    const uint64_t at = ImageSize(info_) - SDSIM_MKB_SIZE + offset;
    if (!file_.ReadAt(at, buf, n)) return Fail(SDSIM_ERR_IO, "reading the media key block failed: " + LastSystemError());
    copied = n;
    return DD_OK;
}

// Takes the file lock for the first handle that asks. While a holder is set, the call succeeds for
// any handle but leaves the holder unchanged, so true does not prove that this handle owns the
// lock.
bool Card::Lock(uint32_t handle) {
    if (lockHolder_ != 0) return true; // held here already; the library decides who
    if (!file_.TryLock()) return false;
    lockHolder_ = handle;
    return true;
}

void Card::Unlock() {
    file_.Unlock();
    lockHolder_ = 0;
}

bool Card::UsableBy(uint32_t handle) const {
    // A holder in this process settles the answer, and LockedElsewhere may only be asked when this
    // file does not hold the lock itself.
    if (lockHolder_ != 0) return lockHolder_ == handle;
    return !file_.LockedElsewhere();
}

} // namespace sdsim
