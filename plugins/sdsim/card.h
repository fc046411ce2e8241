// One simulated card: its image file, opened while any handle uses it.
//
// Image layout (all numbers little-endian 32-bit):
//   bytes 0-511     header: "SDSIMIMG", version 1, block size 512, user
//                   blocks, protected blocks, MKB bytes, media ID (8 bytes),
//                   manufacturer, OEM, revision, serial, date
//   next            protected area, protected blocks x 512 bytes
//   next            user area, user blocks x 512 bytes
//   last 4096 bytes the media key block
// The file must be exactly that long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "image_file.h"
#include "vantrell_types.h"

namespace sdsim {

enum class Area { User, Protected };

// What the header says about the card.
struct CardInfo {
    uint32_t userBlocks = 0, protectedBlocks = 0;
    uint8_t mediaId[8] = {};
    uint32_t manufacturer = 0, oem = 0, revision = 0, serial = 0, date = 0;
};

class Card {
public:
    explicit Card(DriveConfig config) : config_(std::move(config)) {
        writeProtect_ = config_.writeProtect;
    }

    const DriveConfig &Config() const { return config_; }
    const CardInfo &Info() const { return info_; }

    // One more user of the image: opens it on the first, making a fresh one
    // when it is missing and the configuration allows. Each successful Open
    // is paired with a Close.
    DDStatus Open();
    void Close();

    // Block transfers: `len` bytes, whole blocks, from block `start`.
    DDStatus Read(Area area, uintptr_t start, void *buf, uintptr_t len) const;
    DDStatus Write(Area area, uintptr_t start, const void *buf, uintptr_t len);
    // Zeroes `count` blocks from `start`; 0 means to the end of the area.
    DDStatus Erase(Area area, uintptr_t start, uintptr_t count);
    // Up to `len` bytes of the media key block from `offset`.
    DDStatus ReadMkb(uintptr_t offset, void *buf, uintptr_t len, uint32_t &copied) const;

    bool WriteProtected() const { return writeProtect_; }
    void SetWriteProtect(bool on) { writeProtect_ = on; }

    // The drive lock as SDSim keeps it: the SDSim handle that holds it in
    // this process (0: none), backed by a lock on the image file that other
    // processes see.
    uint32_t LockHolder() const { return lockHolder_; }
    bool Lock(uint32_t handle);
    void Unlock();
    // Whether `handle` may use the card now.
    bool UsableBy(uint32_t handle) const;

private:
    // Tells on stderr what went wrong with the image, naming the file (a
    // status code alone cannot), and returns `status`.
    DDStatus Fail(DDStatus status, const std::string &what) const;
    mutable std::string lastComplaint_; // not told twice in a row
    DDStatus MakeImage() const;
    DDStatus Validate();
    uint64_t AreaOffset(Area area) const;
    uint32_t AreaBlocks(Area area) const;
    bool InArea(Area area, uintptr_t start, uintptr_t blocks) const;

    DriveConfig config_;
    CardInfo info_;
    ImageFile file_;
    uint32_t users_ = 0;
    uint32_t lockHolder_ = 0;
    bool writeProtect_ = false;
};

} // namespace sdsim
