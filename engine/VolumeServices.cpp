// What both volume backends share: the owning handle and the names of things. The
// platform's part of closing is CloseNative, in each backend.
#include "VolumeServices.h"

#include <utility>

namespace vs {

// Builds errors that carry no system code (-1), moves and ends the owning handle, and words the
// enums for messages. A move empties the source's two descriptors, so each has one owner.
// Destructor and move assignment both release through Close.
SysError Condition(SysError::Cause cause, std::string text) { return SysError{-1, std::move(text), cause}; }

Handle::Handle(Native native, unsigned sectorSize, bool isVolume, Native buffered, unsigned directAlign) noexcept
    : native_(native), buffered_(buffered), sectorSize_(sectorSize), directAlign_(directAlign), isVolume_(isVolume) {}

Handle::Handle(Handle&& other) noexcept
    : native_(std::exchange(other.native_, Invalid())),
      buffered_(std::exchange(other.buffered_, Invalid())),
      sectorSize_(other.sectorSize_),
      directAlign_(other.directAlign_),
      isVolume_(other.isVolume_) {}

Handle& Handle::operator=(Handle&& other) noexcept {
    // On self-move, Close would shut the very descriptors about to be taken over.
    if (this != &other) {
        // Overwriting the old descriptors unclosed would leak them; an error from this close is
        // dropped.
        Close();
        native_ = std::exchange(other.native_, Invalid());
        buffered_ = std::exchange(other.buffered_, Invalid());
        sectorSize_ = other.sectorSize_;
        directAlign_ = other.directAlign_;
        isVolume_ = other.isVolume_;
    }
    return *this;
}

// A close error is lost here, so code that must know calls Close first, as WriteFileReplacing
// does.
Handle::~Handle() { Close(); }

const char* DriveTypeName(DriveType type) {
    switch (type) {
        case DriveType::Removable: return "removable";
        case DriveType::Fixed: return "fixed";
        case DriveType::Remote: return "remote";
        case DriveType::CdRom: return "cd-rom";
        case DriveType::RamDisk: return "ram disk";
        // Unknown and values outside the enum both reach the final return.
        case DriveType::Unknown: break;
    }
    return "unknown";
}

// The articles let OpenChecked finish its sentence: "it is a directory, not a block device or a
// regular file".
const char* PathKindText(PathKind kind) {
    switch (kind) {
        case PathKind::Missing: return "missing";
        case PathKind::RegularFile: return "a regular file";
        case PathKind::BlockDevice: return "a block device";
        case PathKind::Directory: return "a directory";
        case PathKind::CharDevice: return "a character device";
        case PathKind::Fifo: return "a named pipe (FIFO)";
        case PathKind::Socket: return "a socket";
        case PathKind::Other: break;
    }
    return "not a file or a device";
}

}  // namespace vs
