// The few things SDSim needs from the operating system: positioned reads and
// writes that reach the disk before they return, an exclusive lock on the
// image that other processes can see, and the folder SDSim was loaded from.
// One file per platform implements it; the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sdsim {

class ImageFile {
public:
    ImageFile() = default;
    ~ImageFile() { Close(); }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    // Opens an existing file for reading and writing; false if it cannot.
    bool Open(const std::string &path);
    // Makes a new file, failing if one exists.
    bool Create(const std::string &path);
    void Close();
    bool IsOpen() const { return fd_ != -1; }

    bool Size(uint64_t &out) const;
    bool ReadAt(uint64_t offset, void *buf, size_t len) const;
    // Returns once the data is on the disk (flushed and synced).
    bool WriteAt(uint64_t offset, const void *buf, size_t len);

    // The drive lock at the image level: an exclusive lock that every
    // process opening the same file sees. TryLock fails at once if another
    // process, or another ImageFile, holds it.
    bool TryLock();
    void Unlock();
    // Whether someone else holds the lock. Only asked when this file does not.
    bool LockedElsewhere() const;

private:
    intptr_t fd_ = -1;   // file descriptor or HANDLE
    intptr_t lock_ = -1; // second opening that carries the lock
    bool locked_ = false;
};

// The folder holding SDSim's own library file, without a trailing
// separator; empty if it cannot be told.
std::string PluginFolder();

// Where an image goes when no SDSim.ini says: a folder of this user's alone
// ($XDG_RUNTIME_DIR, else SDSim-<uid> under the temporary folder on POSIX;
// the user's own temporary folder on Windows). Empty if none can be told.
std::string PrivateImageFolder();
// Makes the folder from PrivateImageFolder() if it is missing and checks
// that it is this user's alone; false with the reason in `why`.
bool PreparePrivateFolder(const std::string &folder, std::string &why);

// The operating system's reason for the last failed file call, as text.
std::string LastSystemError();

} // namespace sdsim
