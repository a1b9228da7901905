// The only code that calls the operating system for drives, volumes and files.
// Two backends implement these declarations: VolumeServices_posix.cpp (Linux block
// devices and regular files) and VolumeServices_win32.cpp (kernel32).
//
// A drive root is an opaque text to everything outside this file: "/dev/sdb1" on
// Linux, "E:\" on Windows. A regular file may stand as a volume as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vs {

// An operating-system failure: the system's code (errno or GetLastError) and its own
// message, prefixed with what was being done. code == 0 means success.
struct SysError {
    // What the caller may need to tell apart, whatever the platform's code for it.
    enum class Cause { Other, AlreadyExists, InUse };
    int code = 0;
    std::string message;
    Cause cause = Cause::Other;
    explicit operator bool() const { return code != 0; }
};

// The system's text for an error code (strerror / FormatMessageA).
std::string SystemMessage(int code);

// Builds a SysError from the code and the action, e.g. "open /dev/sdb1: Permission denied".
SysError MakeError(int code, const std::string& action);

// An owning handle to an open volume or file: closes once, movable, never copied.
class Handle {
public:
#ifdef _WIN32
    using Native = void*;
#else
    using Native = int;
#endif
    Handle() = default;
    Handle(Native native, unsigned sectorSize, bool isVolume) noexcept;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    bool Valid() const noexcept;
    Native Get() const noexcept { return native_; }
    // The unit that offsets and lengths of reads and writes must be multiples of:
    // the device's logical sector size for a volume opened for direct I/O, 1 otherwise.
    unsigned SectorSize() const noexcept { return sectorSize_; }
    bool IsVolume() const noexcept { return isVolume_; }
    // Closes now and reports the result (a close can report a deferred write error).
    SysError Close() noexcept;

private:
#ifdef _WIN32
    Native native_ = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
#else
    Native native_ = -1;
#endif
    unsigned sectorSize_ = 1;
    bool isVolume_ = false;
};

enum class DriveType { Unknown, Removable, Fixed, Remote, CdRom, RamDisk };

const char* DriveTypeName(DriveType type);

struct DriveInfo {
    std::string root;                      // "/dev/sdb1" or "E:\"
    DriveType type = DriveType::Unknown;
    int64_t size = -1;                     // bytes, -1 when it cannot be read
    std::string description;               // model or label, may be empty
    std::vector<std::string> mountPoints;  // where it (or a partition of it) is mounted
};

// The machine's drives, in the system's order.
std::vector<DriveInfo> ListDrives();

// The drive type of one root.
DriveType GetDriveType(const std::string& root);

// The path by which a volume is opened whole ("\\.\E:" on Windows, the root itself on Linux).
std::string DevicePath(const std::string& root);

// The volume's length in bytes (the device's length, not the file system's total),
// or -1 when it cannot be read (no medium, no such drive).
int64_t VolumeSize(const std::string& root);

// Opens a volume for reading with direct I/O; reads at sector-aligned offsets and lengths.
SysError OpenVolumeForRead(const std::string& root, Handle& out);

// Opens a volume for writing, exclusively: a mounted or otherwise claimed volume is
// refused. On Windows the volume is also locked and dismounted.
SysError OpenVolumeForWrite(const std::string& root, Handle& out);

// Creates a new image file for writing; never replaces an existing file.
SysError CreateImageFile(const std::string& path, Handle& out);

// Opens an existing image file for reading.
SysError OpenImageForRead(const std::string& path, Handle& out);

// The length in bytes of what the handle is open on (a volume's or a file's length).
SysError SizeOf(const Handle& h, int64_t& size);

// Reads up to len bytes at offset, following short reads until len bytes are in or the
// end is reached. got is the byte count transferred (less than len only at the end).
SysError ReadAt(const Handle& h, void* buf, size_t len, int64_t offset, size_t& got);

// Whether a failed read means the medium cannot give those bytes (a bad sector: the
// pass's bad-block policy applies), as opposed to a failure of the device or of the
// request itself (the device is gone, the handle is wrong), which ends the pass.
bool IsUnreadable(const SysError& e);

// Writes exactly len bytes at offset; a short write is an error.
SysError WriteAt(const Handle& h, const void* buf, size_t len, int64_t offset);

// Makes what was written durable (fsync / FlushFileBuffers).
SysError Flush(const Handle& h);

// The size of a file in bytes (64-bit), or -1 when it cannot be opened.
int64_t ImageFileSize(const std::string& path);

// Whether a file exists at path (any kind of file).
bool PathExists(const std::string& path);

// Where the volume at root, or a partition of it, is mounted; empty when it is not.
std::vector<std::string> MountPoints(const std::string& root);

// Whether the volume at root holds the file at path: the file lies on that volume, on
// its whole disk or on one of its partitions, or the volume is a loop over the file.
bool VolumeHoldsFile(const std::string& root, const std::string& path);

// Buffers aligned for direct I/O (4096 bytes, a multiple of every logical sector size).
constexpr size_t kIoAlignment = 4096;
void* AllocateAligned(size_t bytes);
void FreeAligned(void* p) noexcept;

}  // namespace vs
