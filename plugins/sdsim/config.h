// SDSim.ini: which drives SDSim serves, each drive's image file and the
// properties a fresh card gets. See README.md for the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sdsim {

// What a new image is made with; an existing image keeps what it was made
// with (its header is the card).
struct CardProps {
    uint32_t userBlocks = 4096;     // 2 MiB
    uint32_t protectedBlocks = 64;  // 32 KiB
    uint8_t mediaId[8] = {};
    uint32_t manufacturer = 0x56;
    uint32_t oem = 0x5654; // "VT"
    uint32_t revision = 0x10;
    uint32_t serial = 0;
    uint32_t date = 202601; // YYYYMM
};

struct DriveConfig {
    uint32_t number = 0;   // 1 to 26
    std::string image;     // full path
    bool privateFolder = false; // the image's folder is PrivateImageFolder()
    bool create = true;    // make a fresh image when the file is missing
    bool writeProtect = false;
    CardProps props;
    std::string error;     // non-empty: the section is invalid
};

// The drives of the SDSim.ini in `folder`, in file order. Without the file:
// drive 1 with an image in a folder of this user's alone.
std::vector<DriveConfig> LoadConfig(const std::string &folder);

} // namespace sdsim
