// Reading SDSim.ini: [drive N] sections of key = value lines.
#include "config.h"

#include "image_file.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace sdsim {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMaxUserBlocks = 1u << 22; // 2 GiB
constexpr uint32_t kMaxProtectedBlocks = 1u << 16;

// Strips blanks at both ends; the carriage return is included so that files with Windows line ends
// parse the same everywhere. A blank string gives an empty one.
std::string Trim(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Accepts decimal, 0x hexadecimal and, because of base 0, octal after a leading zero: "010" is 8.
// Signs are refused up front, since strtoull would turn "-1" into a huge value. On failure out is
// untouched.
bool ParseNumber(const std::string &v, uint32_t lo, uint32_t hi, uint32_t &out) {
    if (v.empty() || v[0] == '-' || v[0] == '+') return false;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    // The end test catches both trailing text and a value without digits. A number too large for
    // strtoull comes back as its maximum, which is above hi.
    if (*end != '\0' || n < lo || n > hi) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

bool ParseBool(const std::string &v, bool &out) {
    if (v == "yes" || v == "true" || v == "1") return out = true, true;
    if (v == "no" || v == "false" || v == "0") return out = false, true;
    return false;
}

// Takes exactly 16 hexadecimal digits, two per byte in order. A bad pair fails the call after
// earlier bytes have already been stored.
bool ParseMediaId(const std::string &v, uint8_t (&out)[8]) {
    if (v.size() != 16) return false;
    for (size_t i = 0; i < 8; ++i) {
        uint32_t byte;
        if (!ParseNumber("0x" + v.substr(2 * i, 2), 0, 255, byte)) return false;
        out[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// A card that differs per drive even when the file sets nothing.
DriveConfig DefaultDrive(uint32_t number, const fs::path &image) {
    DriveConfig d;
    d.number = number;
    d.image = image.string();
    // The drive number goes into the last byte and the serial: drive 3 gets a final byte of 3 and
    // serial 0x00010003.
    const uint8_t mid[8] = {'V', 'T', 'S', 'D', 'S', 'I', 'M', static_cast<uint8_t>(number)};
    std::copy(mid, mid + 8, d.props.mediaId);
    d.props.serial = 0x00010000u + number;
    return d;
}

std::string ImageName(uint32_t number) { return "SDSim-drive" + std::to_string(number) + ".img"; }

// One key of a [drive N] section; false for an unknown key or a bad value.
bool ApplyKey(DriveConfig &d, const fs::path &folder, const std::string &key,
              const std::string &value) {
    CardProps &p = d.props;
    if (key == "image") {
        if (value.empty()) return false;
        fs::path image(value);
        // A relative path is taken from the folder of SDSim.ini, not from the host's current
        // directory.
        d.image = (image.is_absolute() ? image : folder / image).string();
        return true;
    }
    if (key == "create") return ParseBool(value, d.create);
    if (key == "write_protect") return ParseBool(value, d.writeProtect);
    if (key == "user_blocks") return ParseNumber(value, 1, kMaxUserBlocks, p.userBlocks);
    if (key == "protected_blocks")
        return ParseNumber(value, 1, kMaxProtectedBlocks, p.protectedBlocks);
    if (key == "media_id") return ParseMediaId(value, p.mediaId);
    if (key == "manufacturer") return ParseNumber(value, 0, 0xFF, p.manufacturer);
    if (key == "oem") return ParseNumber(value, 0, 0xFFFF, p.oem);
    if (key == "revision") return ParseNumber(value, 0, 0xFF, p.revision);
    if (key == "serial") return ParseNumber(value, 0, 0xFFFFFFFFu, p.serial);
    if (key == "date")
        return ParseNumber(value, 200001, 225512, p.date) && p.date % 100 >= 1 && p.date % 100 <= 12;
    return false;
}

} // namespace

std::vector<DriveConfig> LoadConfig(const std::string &folderName) {
    const fs::path folder(folderName);
    std::ifstream in(folder / "SDSim.ini");
    if (!in) {
        // Not one file for every user of the machine: a second user could
        // neither open nor replace the first one's image.
        const std::string own = PrivateImageFolder();
        DriveConfig d = DefaultDrive(1, (own.empty() ? folder : fs::path(own)) / ImageName(1));
        // Set only when the private folder is really used, as it makes Card::Open prepare and
        // check the image's folder.
        d.privateFolder = !own.empty();
        return {d};
    }

    std::vector<DriveConfig> drives;
    DriveConfig *current = nullptr; // null outside a valid [drive N] section
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";

        if (line.front() == '[') {
            // Cleared first, so that lines after an unusable header are not applied to the drive
            // before it.
            current = nullptr;
            uint32_t n;
            const std::string name = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
            // Both "[drive 3]" and "[drive3]" are accepted, while "[drives 3]" fails as a number.
            if (name.rfind("drive", 0) != 0 || !ParseNumber(Trim(name.substr(5)), 1, 26, n))
                continue; // not a drive section: its lines are ignored
            for (DriveConfig &d : drives)
                if (d.number == n) {
                    // A repeated section adds no second entry; it marks the first one invalid, and
                    // its own lines go to that entry.
                    d.error = where + "drive " + std::to_string(n) + " appears twice";
                    current = &d;
                }
            if (current) continue;
            drives.push_back(DefaultDrive(n, folder / ImageName(n)));
            // Taken anew after push_back, which may move the elements and leave older pointers
            // dangling.
            current = &drives.back();
            continue;
        }
        if (!current) continue;

        const size_t eq = line.find('=');
        const std::string key = Trim(line.substr(0, eq));
        // Only the first equals sign splits the line, so a value may contain others.
        const std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
        // Only the first error of a section is kept here. The drive stays in the result, so
        // callers must look at error before using it.
        if ((eq == std::string::npos || !ApplyKey(*current, folder, key, value)) &&
            current->error.empty())
            current->error = where + "bad line \"" + line + "\"";
    }
    return drives;
}

} // namespace sdsim
