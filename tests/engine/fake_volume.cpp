// A scripted volume behind the volume seam, for tests that state an exact sequence of
// reads: which sectors fail and how often, what sector size the device demands, where
// writes fail. Reads must be sector-aligned like direct I/O, or they fail with EINVAL.
#include "fake_volume.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fake {
// Holds the whole fake device in one global that the seam functions read and change. Reset must
// run before each scenario, since the volume bytes, the log of reads, the failure counts, the
// image and the file names all persist between calls. A handle is only a number that sends ReadAt
// and WriteAt to the volume or to the image, and every image path shares the one image buffer;
// paths matter only as names in a set.
State g;

void Reset(int64_t size, unsigned sector) {
    g = State{};
    g.volume.resize(static_cast<size_t>(size));
    // The i / 977 term shifts the pattern, because i * 131 alone repeats every 256 bytes. Bytes 0
    // and 512 are both 1, but byte 1024 is 2, so data copied from the wrong offset can show up in
    // a comparison.
    for (size_t i = 0; i < g.volume.size(); ++i) g.volume[i] = static_cast<char>(i * 131 + i / 977 + 1);
    g.sector = sector;
}
}  // namespace fake

namespace vs {

using fake::g;

namespace {
constexpr int kVolume = 1;
constexpr int kImage = 2;
}  // namespace

std::string SystemMessage(int code) { return std::strerror(code); }
// Codes without a line here, such as EINVAL, EROFS and ENOENT, keep the cause Other.
SysError MakeError(int code, const std::string& action) {
    SysError::Cause cause = SysError::Cause::Other;
    if (code == EIO) cause = SysError::Cause::Medium;
    if (code == ENODEV) cause = SysError::Cause::DeviceGone;
    if (code == ENOSPC) cause = SysError::Cause::NoSpace;
    if (code == EEXIST) cause = SysError::Cause::AlreadyExists;
    return {code, action + ": " + SystemMessage(code), cause};
}
const char* AccessHint() { return "run as root"; }

void Handle::CloseNative(Native) noexcept {}
bool Handle::Valid() const noexcept { return native_ >= 0; }
// Nothing native is open behind the number, so closing only makes Valid() false.
SysError Handle::Close() noexcept {
    native_ = -1;
    return {};
}

std::vector<DriveInfo> ListDrives() { return {}; }
bool DescribeDrive(const std::string&, DriveInfo&) { return false; }
DriveType GetDriveType(const std::string&) { return DriveType::Fixed; }
std::string DevicePath(const std::string& root) { return root; }
int64_t VolumeSize(const std::string&) { return static_cast<int64_t>(g.volume.size()); }

SysError OpenVolumeForRead(const std::string&, Handle& out) {
    out = Handle(kVolume, g.sector, true);
    return {};
}
// Opening succeeds, but WriteAt refuses this handle with EROFS, so the volume's bytes stay as
// Reset made them.
SysError OpenVolumeForWrite(const std::string&, Handle& out) {
    out = Handle(kVolume, g.sector, true);
    return {};
}
PathKind KindOf(const std::string&) { return PathKind::BlockDevice; }
SysError CreateImageFile(const std::string& path, Handle& out) {
    // The insert both tests and claims the name, so a second create of the same path fails with
    // EEXIST.
    if (!g.files.insert(path).second) return MakeError(EEXIST, "create " + path);
    out = Handle(kImage, 1, false);
    return {};
}
SysError OpenImageForRead(const std::string&, Handle& out) {
    out = Handle(kImage, 1, false);
    return {};
}
SysError OpenImageForDirectRead(const std::string& path, Handle& out) { return OpenImageForRead(path, out); }
SysError SizeOf(const Handle& h, int64_t& size) {
    size = static_cast<int64_t>(h.Get() == kVolume ? g.volume.size() : g.image.size());
    return {};
}

SysError ReadAt(const Handle& h, void* buf, size_t len, int64_t offset, size_t& got) {
    got = 0;
    if (h.Get() != kVolume) {
        const size_t n = offset < static_cast<int64_t>(g.image.size())
                             ? std::min(len, g.image.size() - static_cast<size_t>(offset)) : 0;
        std::memcpy(buf, g.image.data() + offset, n);
        got = n;
        return {};
    }
    // Logged before any check, so rejected and failed reads appear in the log and count towards
    // goneAfterReads.
    g.reads.push_back({offset, len});
    if (offset % g.sector || len % g.sector) return MakeError(EINVAL, "read");
    // The current read is already counted: with goneAfterReads at 2, two reads pass this check and
    // the third gets ENODEV. A negative value turns this off.
    if (g.goneAfterReads >= 0 && static_cast<int>(g.reads.size()) > g.goneAfterReads) return MakeError(ENODEV, "read");
    bool fail = false;
    for (auto& [sector, left] : g.failing) {
        const int64_t at = sector * g.sector;
        // Tests overlap of half-open ranges. With 512-byte sectors, bad sector 3 starts at 1536: a
        // 1024-byte read at 1024 hits it, one at 512 ends just before it. A positive count is used
        // up by one per hit, a negative one fails forever, and zero means the sector reads again.
        // There is no early exit, so each bad sector in the range is charged.
        if (at < offset + static_cast<int64_t>(len) && at + g.sector > offset && left != 0) {
            fail = true;
            if (left > 0) --left;
        }
    }
    if (fail) return MakeError(EIO, "read");
    // A read across the end is cut short, and one starting at or past it succeeds with got at 0.
    const size_t n = offset < static_cast<int64_t>(g.volume.size())
                         ? std::min(len, g.volume.size() - static_cast<size_t>(offset)) : 0;
    std::memcpy(buf, g.volume.data() + offset, n);
    got = n;
    return {};
}

SysError WriteAt(const Handle& h, const void* buf, size_t len, int64_t offset, size_t& done) {
    done = 0;
    if (h.Get() != kImage) return MakeError(EROFS, "write");
    size_t fits = len;
    // With imageFullAt at 1000, writing 512 bytes at 800 stores 200, sets done to 200 and reports
    // ENOSPC at byte 1000. The part that fits is kept, as on a disk that fills up.
    if (g.imageFullAt >= 0 && offset + static_cast<int64_t>(len) > g.imageFullAt)
        fits = offset < g.imageFullAt ? static_cast<size_t>(g.imageFullAt - offset) : 0;
    // Only ever grows the image; a gap before offset is filled with zeros.
    if (g.image.size() < static_cast<size_t>(offset) + fits) g.image.resize(static_cast<size_t>(offset) + fits);
    std::memcpy(g.image.data() + offset, buf, fits);
    done = fits;
    if (fits < len) return MakeError(ENOSPC, "write at byte " + std::to_string(offset + static_cast<int64_t>(fits)));
    return {};
}
SysError Flush(const Handle&) { return {}; }
bool ZeroRange(const Handle&, int64_t, int64_t) { return false; }  // zeros are written, and counted
SysError SetLength(const Handle& h, int64_t length) {
    if (h.Get() != kImage) return MakeError(EINVAL, "set the length");
    g.image.resize(static_cast<size_t>(length));  // a hole reads as zeros
    return {};
}
int64_t AllocatedBytes(const std::string&) { return -1; }
int64_t ImageFileSize(const std::string&) { return static_cast<int64_t>(g.image.size()); }
bool PathExists(const std::string& path) { return g.files.count(path) > 0; }
SysError RenameNoReplace(const std::string& from, const std::string& to) {
    // Only the name moves; the image bytes are not tied to it.
    if (g.files.count(to)) return MakeError(EEXIST, "rename");
    g.files.erase(from);
    g.files.insert(to);
    return {};
}
SysError RemoveFile(const std::string& path) {
    g.files.erase(path);
    return {};
}
bool SameFile(const std::string& a, const std::string& b) { return a == b; }
SysError CheckNameFits(const std::string&) { return {}; }
SysError OpenImageForUpdate(const std::string& path, Handle& out) {
    // Unlike OpenImageForRead, this requires a name that was created or renamed to earlier.
    if (!g.files.count(path)) return MakeError(ENOENT, "open " + path);
    out = Handle(kImage, 1, false);
    return {};
}
// Maps are not part of the scripted sequences: text files are absent here.
SysError ReadTextFile(const std::string& path, std::string&, int64_t) { return MakeError(ENOENT, "open " + path); }
// The text is dropped, so a later ReadTextFile of the same path still reports ENOENT.
SysError WriteFileReplacing(const std::string&, const std::string&) { return {}; }
std::string ReplacingTemporaryName(const std::string& path) { return path + ".XXXXXX"; }
Identity IdentityOf(const Handle&, const std::string&) { return {}; }
std::string OpenedPath(const Handle&, const std::string& root) { return root; }
std::vector<std::string> MountPoints(const std::string&) { return {}; }
std::vector<std::string> UsersOf(const std::string&) { return {}; }
std::vector<std::string> SystemUses(const std::string&) { return {}; }
bool SharesStorage(const std::string&, const std::string&) { return false; }
// The size is rounded up because aligned_alloc expects a multiple of the alignment. Memory from
// here goes back through FreeAligned.
void* AllocateAligned(size_t bytes) { return std::aligned_alloc(kIoAlignment, (bytes + kIoAlignment - 1) / kIoAlignment * kIoAlignment); }
void FreeAligned(void* p) noexcept { std::free(p); }

}  // namespace vs
