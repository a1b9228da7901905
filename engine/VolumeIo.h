// Volume I/O, one part of the volume seam (VolumeServices.h): errors as values carrying
// the system's own message, the owning handle, and opening, reading, writing, zeroing,
// flushing and sizing volumes and image files.
//
// A drive root is an opaque text to everything outside the seam: "/dev/sdb1" on Linux,
// "E:\" on Windows. A regular file may stand as a volume as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vs {

// An operating-system failure: the system's code (errno or GetLastError, -1 for a
// condition found here rather than reported by a call) and its own message, prefixed
// with what was being done. The backend classifies it, so that nothing above this seam
// needs a platform's error numbers. code == 0 means success.
struct SysError {
    enum class Cause {
        None,
        Other,
        AccessDenied,   // no rights to open or change it
        InUse,          // mounted, locked or claimed by someone else
        AlreadyExists,
        NotFound,
        NoSpace,
        NoMedium,
        Medium,         // the medium cannot give (or take) these bytes: a bad sector
        DeviceGone,     // the device, its connection or the daemon behind it went away
        WrongKind,      // a directory, a pipe or a character device where a volume or file belongs
    };
    int code = 0;
    std::string message;
    Cause cause = Cause::None;
    explicit operator bool() const { return code != 0; }
};

// The system's text for an error code (strerror / FormatMessageA).
std::string SystemMessage(int code);

// A classified SysError from the system's code and the action, e.g.
// "open /dev/sdb1: Permission denied".
SysError MakeError(int code, const std::string& action);

// A condition found by the backend itself (code -1) with its cause and text.
SysError Condition(SysError::Cause cause, std::string text);

// What helps a person who lacks the rights to open a raw volume on this platform.
const char* AccessHint();

// An owning handle to an open volume or file: closes once, movable, never copied.
class Handle {
public:
#ifdef _WIN32
    using Native = void*;
    static Native Invalid() noexcept { return reinterpret_cast<void*>(static_cast<intptr_t>(-1)); }
#else
    using Native = int;
    static constexpr Native Invalid() noexcept { return -1; }
#endif
    Handle() = default;
    // sectorSize: the unit offsets and lengths of reads and writes must be multiples of.
    // A file standing as a volume may carry a second, buffered handle for requests
    // smaller than its direct I/O alignment (directAlign).
    Handle(Native native, unsigned sectorSize, bool isVolume, Native buffered = Invalid(),
           unsigned directAlign = 0) noexcept;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    bool Valid() const noexcept;
    Native Get() const noexcept { return native_; }
    Native Buffered() const noexcept { return buffered_; }
    unsigned DirectAlign() const noexcept { return directAlign_; }
    // The unit that offsets and lengths of reads and writes must be multiples of: the
    // device's logical sector size for a volume opened for direct I/O, 1 otherwise.
    unsigned SectorSize() const noexcept { return sectorSize_; }
    bool IsVolume() const noexcept { return isVolume_; }
    // Whether reads are copies out of the system's cache: no direct I/O on this handle.
    bool ReadsThroughCache() const noexcept { return sectorSize_ <= 1 && directAlign_ == 0; }
    // Closes now and reports the result (a close can report a deferred write error).
    SysError Close() noexcept;

private:
    static void CloseNative(Native n) noexcept;
    Native native_ = Invalid();
    Native buffered_ = Invalid();
    unsigned sectorSize_ = 1;
    unsigned directAlign_ = 0;
    bool isVolume_ = false;
};

// What an open volume or file is, exactly: what a user checked and confirmed can then
// be told from what a path names later (a link re-pointed, a device replaced). On Linux a
// block device by its device number, a file by its file system's device and its inode.
// On Windows a drive root by its letter (a root names its volume, and no link can
// re-point it), a file by its volume's serial number and its file index.
struct Identity {
    bool known = false;   // false where it could not be told
    bool file = false;    // a regular file standing as a volume, not a device
    uint64_t device = 0;  // a device's number (st_rdev) or drive letter; a file's st_dev or volume serial
    uint64_t inode = 0;   // a file's inode or file index; 0 for a device
    bool operator==(const Identity&) const = default;
};

// The identity of what h, opened from root, is open on.
Identity IdentityOf(const Handle& h, const std::string& root);

// A path naming exactly what h, opened from root, is open on, for the checks that take a
// path (MountPoints, UsersOf, SharesStorage, SystemUses), so that they hold for what was
// opened even when root names something else by now. On Linux the descriptor's
// /proc/self/fd entry, which stat follows to the open object; on Windows root itself (a
// drive root cannot be re-pointed; a file is held by the handle's share mode).
std::string OpenedPath(const Handle& h, const std::string& root);

// The volume's length in bytes (the device's length, not the file system's total),
// or -1 when it cannot be read (no medium, no such drive).
int64_t VolumeSize(const std::string& root);

// Opens a volume for reading with direct I/O; reads at sector-aligned offsets and lengths.
// A volume that is a regular file is locked for reading while it is open, so that no
// other run writes it meanwhile.
SysError OpenVolumeForRead(const std::string& root, Handle& out);

// Opens a volume for writing (and reading back), exclusively: a mounted or otherwise claimed volume, and a
// file another run holds, are refused (cause InUse). On Windows the volume is also
// locked and dismounted.
SysError OpenVolumeForWrite(const std::string& root, Handle& out);

// Creates a new image file for writing (and reading back), locked against other runs; never replaces an
// existing file and never follows a link.
SysError CreateImageFile(const std::string& path, Handle& out);

// Opens an existing image file for reading, locked against writers.
SysError OpenImageForRead(const std::string& path, Handle& out);

// Opens an existing image file that a pass reads whole, in order, in aligned chunks:
// as OpenImageForRead, but where the file system takes direct I/O the chunks bypass the
// page cache (one copy less, and a large image does not push everything else out of
// memory); smaller or unaligned requests go through a second, buffered descriptor.
SysError OpenImageForDirectRead(const std::string& path, Handle& out);

// The length in bytes of what the handle is open on (a volume's or a file's length).
SysError SizeOf(const Handle& h, int64_t& size);

// Reads up to len bytes at offset, following short reads until len bytes are in or the
// end is reached. got is the byte count transferred (less than len only at the end).
SysError ReadAt(const Handle& h, void* buf, size_t len, int64_t offset, size_t& got);

// Whether a failed read means the medium cannot give those bytes (a bad sector: the
// pass's bad-block policy applies), as opposed to a failure of the device or of the
// request itself (the device is gone, the handle is wrong), which ends the pass.
inline bool IsUnreadable(const SysError& e) { return e.cause == SysError::Cause::Medium; }

// Writes exactly len bytes at offset. On failure, done counts the bytes at the start of
// the request that were written before the error.
SysError WriteAt(const Handle& h, const void* buf, size_t len, int64_t offset, size_t& done);

// Has the device itself zero length bytes at offset (sector multiples), as a write of
// zeros would: on disks and virtual disks that can, a command instead of the bytes, much
// faster than sending them. False where it did not (not a block device, the device or
// system cannot, or the request failed); the caller then writes the zeros itself, which
// also finds and reports a failing sector.
bool ZeroRange(const Handle& h, int64_t offset, int64_t length);

// Makes what was written durable (fsync / FlushFileBuffers).
SysError Flush(const Handle& h);

// Opens an existing image file (a regular file) for writing at any offset and reading
// back, locked
// against other runs; nothing in it is truncated. For resuming into an image: a link
// is not followed (refused), and on Linux a file another user owns is refused, since
// what this run writes into it would be theirs to read.
SysError OpenImageForUpdate(const std::string& path, Handle& out);

// Sets the length of a file open for writing: extends it with a hole (zeros the file
// system allocates nothing for, where it can) or cuts it. A sparse image gets its exact
// length this way after its last write.
SysError SetLength(const Handle& h, int64_t length);

// Buffers aligned for direct I/O (4096 bytes, a multiple of every logical sector size).
constexpr size_t kIoAlignment = 4096;
void* AllocateAligned(size_t bytes);
void FreeAligned(void* p) noexcept;

}  // namespace vs
