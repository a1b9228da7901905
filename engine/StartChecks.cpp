/*
 * Decides whether a pass may go on, mostly from names, sizes, mounts and holders, and from an
 * image's tail where the image is longer than its target. A check that says no has already
 * recorded the reason in the Outcome, through Refuse with the Rule that was broken or through Fail
 * with just the Step that went wrong, so its caller only has to stop. CheckVolumeSize leaves the
 * length in o.volumeBytes, which CheckFits, CheckFitsCompressed and RefuseTooSmall read, so it
 * must run before them. OpenTarget runs the target checks on one open handle and hands it over
 * only when they have passed.
 */
#include "StartChecks.h"

#include <algorithm>
#include <filesystem>

#include "AlignedIo.h"
#include "Checksums.h"
#include "UsedSpace.h"

namespace sw {

using Cause = vs::SysError::Cause;

namespace {

// For refusals decided here, where no system call supplied an error to pass on.
vs::SysError Reason(Cause cause, std::string text) { return vs::Condition(cause, std::move(text)); }

// The separator goes before each item but the first: {"/", "/boot"} gives "/, /boot", and an empty
// list gives an empty text.
std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
    return text;
}

// Whether every byte of the file from offset to its end is zero.
bool AllZeroFrom(const vs::Handle& h, int64_t offset, int64_t size, vs::SysError& error) {
    // Bounds the memory used, however long the tail is: a tail of 10 MiB takes reads of 4, 4 and 2
    // MiB. With offset at or past size nothing is read and the answer is true.
    constexpr int64_t kPiece = 4 << 20;
    AlignedBuffer buf(static_cast<size_t>(kPiece));
    for (int64_t at = offset; at < size; at += kPiece) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(kPiece, size - at));
        size_t got = 0;
        error = vs::ReadAt(h, buf.data, n, at, got);
        // False has two meanings that error tells apart: set, the read failed; clear, a byte other
        // than zero was found. CheckFits depends on this.
        if (error) return false;
        if (std::any_of(buf.data, buf.data + got, [](char c) { return c != 0; })) return false;
    }
    return true;
}

}  // namespace

bool CheckBlockSize(int64_t blockBytes, Outcome& o) {
    // Recorded before the test, so the Outcome holds a refused value too.
    o.blockBytes = blockBytes;
    if (blockBytes >= 1) return true;
    Refuse(o, Rule::BlockSize, Step::Start, Reason(Cause::Other, "the block size must be at least 1 byte"));
    return false;
}

// *keep is assigned only after both the open and the size check succeed; on false the caller's
// handle is as it was.
bool CheckVolume(const std::string& drive, Outcome& o, vs::Handle* keep) {
    vs::Handle volume;
    if (vs::SysError e = vs::OpenVolumeForRead(drive, volume)) {
        // A wrong kind and a volume in use each have a rule of their own and are refused; any
        // other error counts as a failure of the open itself.
        if (e.cause == Cause::WrongKind)
            Refuse(o, Rule::VolumeWrongKind, Step::CheckVolume, e);
        else if (e.cause == Cause::InUse)
            Refuse(o, Rule::TargetInUse, Step::CheckVolume, e);
        else
            Fail(o, Step::OpenVolume, e);
        return false;
    }
    if (!CheckVolumeSize(drive, volume, o)) return false;
    if (keep) *keep = std::move(volume);
    return true;
}

bool CheckVolumeSize(const std::string& drive, const vs::Handle& h, Outcome& o) {
    int64_t size = 0;
    if (vs::SysError e = vs::SizeOf(h, size)) {
        // The size was asked of a handle, so the name the user gave is put in front of the message
        // here.
        e.message = drive + ": " + e.message;
        Fail(o, Step::SizeVolume, e);
        return false;
    }
    // Stored before the minimum is tested, so a volume that is refused as too small still has its
    // length in the Outcome.
    o.volumeBytes = size;
    if (size >= kMinimumVolumeBytes) return true;
    // 1023 bytes are refused and 1024 pass. A size of 0 is reported with the cause NoMedium, since
    // an empty drive can open and show no length; 512 bytes get the cause Other.
    Refuse(o, Rule::VolumeTooSmall, Step::CheckVolume,
           Reason(size == 0 ? Cause::NoMedium : Cause::Other,
                  drive + " holds no whole 1 KiB block (" + SizeText(size) +
                      "): no medium in it, or a volume under 1 KiB"));
    return false;
}

// The names that must be free are tested first, then whether the folder can take the names to be
// made, then where the folder lies. The first refusal ends the check, so one reason is recorded.
bool CheckNewImage(const std::string& drive, const std::string& image, Outcome& o, bool sidecar,
                   const vs::Handle* volume) {
    if (vs::PathExists(image)) {
        Refuse(o, Rule::ImageExists, Step::CheckImage,
               Reason(Cause::AlreadyExists, image + " already exists; an image never replaces a file"));
        return false;
    }
    // The image is built under this temporary name, so a leftover one may hold the only copy of
    // what an earlier run read. It is refused rather than overwritten.
    const std::string partial = PartialName(image);
    if (vs::PathExists(partial)) {
        Refuse(o, Rule::ImageExists, Step::CheckImage,
               Reason(Cause::AlreadyExists, partial + " already exists: it holds an unfinished image of an "
                                                      "earlier run; move it away or choose another name"));
        return false;
    }
    // A record of the used space beside a new image would be taken for its own: a
    // restore would write only the ranges it lists.
    if (vs::PathExists(HeldRecordName(image))) {
        Refuse(o, Rule::ImageExists, Step::CheckImage,
               Reason(Cause::AlreadyExists, HeldRecordName(image) + " already exists: it is the record of an image "
                                                                    "of the used space, which the new image would be "
                                                                    "taken for; move it away or choose another name"));
        return false;
    }
    // Each file the pass makes is checked by name now: a name the folder cannot take
    // would otherwise fail only once the volume has been read.
    std::vector<std::string> made = {image, partial};
    // Only the length of the checksum file's names is tested here. Whether such a file already
    // exists is tested by CheckImageKind.
    if (sidecar) made.insert(made.end(), {SidecarName(image), SidecarTemporaryName(image)});
    for (const std::string& name : made) {
        if (vs::SysError e = vs::CheckNameFits(name)) {
            Refuse(o, Rule::NameTooLong, Step::CheckImage, e);
            return false;
        }
    }
    return CheckImageOutsideVolume(drive, image, o, volume);
}

bool CheckImageOutsideVolume(const std::string& drive, const std::string& image, Outcome& o,
                             const vs::Handle* volume) {
    // The folder is tested because the image does not exist yet. A bare name such as "disk.img"
    // has an empty parent path, for which "." below stands in, the current folder.
    const std::string folder = std::filesystem::path(image).parent_path().string();
    if (!vs::SharesStorage(volume ? vs::OpenedPath(*volume, drive) : drive, folder.empty() ? "." : folder))
        return true;
    Refuse(o, Rule::ImageInsideVolume, Step::CheckImage,
           Reason(Cause::Other, drive + " holds the folder of " + image + "; put the image on another volume"));
    return false;
}

bool CheckCodec(const std::string& image, bool write, Outcome& o) {
    // The kind follows from the image's name alone; write asks whether it can be made, otherwise
    // whether it can be read. An empty error means it can.
    vs::SysError e = CodecCondition(CodecOf(image), image, write);
    if (!e) return true;
    Refuse(o, Rule::ImageKind, Step::CheckImage, e);
    return false;
}

// sidecar only changes the words: left empty, as CheckImageKind leaves it, the message ends after
// "SHA-256".
bool CheckSha256(Step step, Outcome& o, const std::string& sidecar) {
    if (Sha256::Available()) return true;
    Refuse(o, Rule::ImageKind, step,
           Reason(Cause::Other, "this build of Sectorwise has no SHA-256" +
                                    (sidecar.empty() ? std::string() : " to check " + sidecar + " with")));
    return false;
}

// Looks only for the file's presence; what it contains is not read here.
bool CheckSidecarExists(const std::string& image, Outcome& o) {
    const std::string sidecar = SidecarName(image);
    if (vs::PathExists(sidecar)) return true;
    Refuse(o, Rule::NoSidecar, Step::ReadSidecar,
           Reason(Cause::NotFound, image + " has no checksum file " + sidecar +
                                       " to check it against; compare it with a volume instead"));
    return false;
}

// Either option alone is enough for a refusal; the pass goes on only with both off.
bool CheckRescueOptions(bool sha256, bool verify, Outcome& o) {
    if (!sha256 && !verify) return true;
    Refuse(o, Rule::RescueOptions, Step::Start,
           Reason(Cause::Other, "a rescue (a map) reads a failing volume once: it takes neither SHA-256 (--sha256) "
                                "nor a read-back (--verify); sha256sum IMAGE gives the image's checksum afterwards"));
    return false;
}

// Whether used space can be read at all is tested first, and the reason UsedSpaceAvailable gives
// is passed on in the message.
bool CheckUsedOnlyOptions(bool rescue, bool sha256, Outcome& o) {
    std::string why;
    if (!UsedSpaceAvailable(&why)) {
        Refuse(o, Rule::UsedOnlyOptions, Step::Start, Reason(Cause::Other, "copying only the used space: " + why));
        return false;
    }
    // A rescue that asks for SHA-256 passes here: CheckRescueOptions refuses that pair in its own
    // words, so both checks have to run for a rescue.
    if (sha256 && !rescue) {
        Refuse(o, Rule::UsedOnlyOptions, Step::Start,
               Reason(Cause::Other, "a checksum file describes every byte of an image, and a copy of the used "
                                    "space (--used-only) reads only some: it does not take --sha256"));
        return false;
    }
    return true;
}

// newSidecar also tells the direction: true means the image is to be made, so CheckCodec is asked
// about writing; false means it is read.
bool CheckImageKind(const std::string& image, bool sha256, bool newSidecar, Outcome& o) {
    // A new image (one with a checksum file to come) is made; any other is read.
    if (!CheckCodec(image, newSidecar, o)) return false;
    if (sha256 && !CheckSha256(Step::Start, o)) return false;
    // Only a checksum file about to be written must be absent. When an image is read, an existing
    // one is no obstacle.
    if (sha256 && newSidecar && vs::PathExists(SidecarName(image))) {
        Refuse(o, Rule::ImageExists, Step::CheckImage,
               Reason(Cause::AlreadyExists, SidecarName(image) + " already exists; a checksum file is never replaced"));
        return false;
    }
    return true;
}

// Goes by the name, not the contents: a name that CodecOf takes for any compressed kind is
// refused.
bool CheckRescueImage(const std::string& image, Outcome& o) {
    if (CodecOf(image) == Codec::Raw) return true;
    Refuse(o, Rule::ImageKind, Step::CheckImage,
           Reason(Cause::WrongKind, image + ": a rescue writes what it reads where it belongs, out of order, into a "
                                            "raw image; name it .img (compress it afterwards)"));
    return false;
}

// Saving replaces whatever stands under the map's name, so a clash would destroy the volume's node
// or file, the image, or one of the files beside it.
bool CheckMapIsItsOwnFile(const std::string& mapFile, const std::string& drive, const std::string& image,
                          Outcome& o, const char* thing) {
    // The drive is compared in every case. With an empty image, as where no image is made, the
    // names derived from it are left out, since they would belong to no file.
    std::vector<std::pair<std::string, std::string>> others = {{drive, "the volume"}};
    if (!image.empty()) {
        others.push_back({image, "the image"});
        others.push_back({PartialName(image), "the image's temporary file"});
        others.push_back({SidecarName(image), "the image's checksum file"});
        others.push_back({PartialName(SidecarName(image)), "the checksum file's temporary file"});
        others.push_back({HeldRecordName(image), "the record of the image's used space"});
    }
    for (const auto& [path, what] : others) {
        // The first match is reported, and its description goes into the message: with thing
        // "list" it reads "the list X would be the image Y".
        if (!vs::SameFile(mapFile, path)) continue;
        Refuse(o, Rule::MapUnusable, Step::CheckImage,
               Reason(Cause::Other, std::string("the ") + thing + " " + mapFile + " would be " + what + " " + path +
                                        ": saving the " + thing + " would replace it; give the " + thing +
                                        " a file of its own"));
        return false;
    }
    return true;
}

bool CheckMapFile(const std::string& mapFile, const std::string& drive, const std::string& image,
                  int64_t volumeBytes, RescueMap& map, bool& resumed, Outcome& o) {
    // Both results are set before anything can return, so true with resumed false means a fresh
    // map of the volume's length, whether no map was asked for or its file does not exist yet.
    map = RescueMap(volumeBytes);
    resumed = false;
    if (mapFile.empty()) return true;
    // Comes before the test for existence, so a map still to be created is kept off the other
    // files' names as well.
    if (!CheckMapIsItsOwnFile(mapFile, drive, image, o)) return false;
    // The map is saved through a temporary file beside it: the folder must take both names,
    // or the rescue would stop at its first save.
    for (const std::string& name : {mapFile, vs::ReplacingTemporaryName(mapFile)}) {
        if (vs::SysError e = vs::CheckNameFits(name)) {
            Refuse(o, Rule::NameTooLong, Step::CheckImage, e);
            return false;
        }
    }
    // Set before the file is read, so it can be true on a refusal too; use it and map only when
    // the check returns true.
    resumed = vs::PathExists(mapFile);
    if (!resumed) return true;
    std::string text, why;
    // A map that cannot be read stops the run instead of counting as absent: a fresh one saved in
    // its place would wipe out the record of what was already rescued.
    if (vs::SysError e = vs::ReadTextFile(mapFile, text)) {
        Refuse(o, Rule::MapUnusable, Step::CheckImage, e);
        return false;
    }
    // The volume's length is part of the test, so a map that does not suit this volume is refused
    // with the parser's reason in the message.
    if (ParseMap(text, volumeBytes, map, why)) return true;
    Refuse(o, Rule::MapUnusable, Step::CheckImage,
           Reason(Cause::Other, mapFile + " is not a map of " + drive + " (" + SizeText(volumeBytes) + "): " + why));
    return false;
}

bool CheckRestoreImage(const std::string& path, Outcome& o, vs::Handle& image, int64_t& imageBytes,
                       bool wholeChunks) {
    // Errors from opening or sizing the image are refusals under ImageUnusable, unlike those of a
    // volume's size, which CheckVolumeSize records as failures.
    if (vs::SysError e = wholeChunks ? vs::OpenImageForDirectRead(path, image) : vs::OpenImageForRead(path, image)) {
        Refuse(o, Rule::ImageUnusable, Step::CheckImage, e);
        return false;
    }
    if (vs::SysError e = vs::SizeOf(image, imageBytes)) {
        e.message = path + ": " + e.message;
        Refuse(o, Rule::ImageUnusable, Step::CheckImage, e);
        return false;
    }
    // imageBytes is filled by now, and image stays open even when an empty image is refused.
    if (imageBytes > 0) return true;
    Refuse(o, Rule::ImageEmpty, Step::CheckImage, Reason(Cause::Other, "the image " + path + " is empty"));
    return false;
}

bool CheckTarget(const std::string& drive, const std::string& image, Outcome& o, const vs::Handle* volume,
                 const vs::Handle* imageHandle, bool fromVolume) {
    // The tests use target, the path of what is open where a handle is given; the messages keep
    // drive, the name the user knows.
    const std::string target = volume ? vs::OpenedPath(*volume, drive) : drive;
    const std::vector<std::string> mounts = vs::MountPoints(target);
    if (!mounts.empty()) {
        Refuse(o, Rule::TargetMounted, Step::CheckTarget,
               Reason(Cause::InUse, drive + " is mounted at " + Joined(mounts) + "; unmount it first"));
        return false;
    }
    // Asked after the mounts, so a mounted target gets the message that names its mount points
    // rather than the more general one about users.
    const std::vector<std::string> users = vs::UsersOf(target);
    if (!users.empty()) {
        Refuse(o, Rule::TargetInUse, Step::CheckTarget,
               Reason(Cause::InUse, drive + " is in use by " + Joined(users) + "; detach or unmount it first"));
        return false;
    }
    // The image is resolved in the same way, so that both sides of the comparisons below describe
    // what is open.
    const std::string source = imageHandle ? vs::OpenedPath(*imageHandle, image) : image;
    // A clone needs its own branch for its wording: its source is a volume being read, not an
    // image that lies on the target.
    if (fromVolume && (target == source || vs::SharesStorage(target, source))) {
        // same only picks the words. Comparing identities finds one device reached by two
        // different paths, which needs both handles; without them only equal paths count as the
        // same, and the rest is reported as shared storage.
        const bool same = target == source ||
                          (volume && imageHandle && vs::IdentityOf(*volume, drive) == vs::IdentityOf(*imageHandle, image));
        Refuse(o, Rule::TargetHoldsImage, Step::CheckTarget,
               Reason(Cause::Other, drive + (same ? " is the source " : " shares storage with the source ") + image +
                                        "; cloning onto it would overwrite the source while it is read"));
        return false;
    }
    if (vs::SharesStorage(target, source)) {
        Refuse(o, Rule::TargetHoldsImage, Step::CheckTarget,
               Reason(Cause::Other, drive + " holds the image " + image +
                                        "; restoring would overwrite the image while it is read"));
        return false;
    }
    // A target with a record of the used space beside it is such an image: once written,
    // the record would describe bytes it no longer holds.
    if (vs::PathExists(HeldRecordName(drive))) {
        Refuse(o, Rule::TargetHoldsImage, Step::CheckTarget,
               Reason(Cause::Other, drive + " is an image of the used space (its record " + HeldRecordName(drive) +
                                        " lies beside it), which writing onto it would make false; move the "
                                        "record away first"));
        return false;
    }
    return true;
}

// A confirmed target skips the lookup altogether. Otherwise each use that SystemUses finds is
// listed in the refusal, so the user can see what is at stake.
bool CheckNotSystem(const std::string& drive, bool allowed, Outcome& o, const vs::Handle* volume) {
    if (allowed) return true;
    const std::vector<std::string> uses = vs::SystemUses(volume ? vs::OpenedPath(*volume, drive) : drive);
    if (uses.empty()) return true;
    Refuse(o, Rule::TargetIsSystem, Step::CheckTarget,
           Reason(Cause::Other, drive + " is on the disk that holds the running system (" + Joined(uses) +
                                    "); restoring onto it can stop the system or keep it from starting again"));
    return false;
}

bool OpenTarget(const std::string& drive, const std::string& image, const vs::Handle& imageHandle,
                const vs::Identity& confirmed, bool allowSystemDisk, Outcome& o,
                vs::Handle& volume, bool fromVolume) {
    // Opened into a local handle, so each early return closes it and the caller's volume is not
    // touched.
    vs::Handle opened;
    if (vs::SysError e = vs::OpenVolumeForWrite(drive, opened)) {
        // For a target in use, CheckTarget and CheckNotSystem run by name and record their own
        // refusal if they find the reason. Only when both find nothing is the open's own error
        // recorded, so there is one refusal and not two.
        if (e.cause == Cause::WrongKind) {
            Refuse(o, Rule::VolumeWrongKind, Step::CheckVolume, e);
        } else if (e.cause == Cause::InUse) {
            // A claimed device refuses the exclusive open: the checks by its name say who
            // holds it, where they can (they name what the path names now).
            if (CheckTarget(drive, image, o, nullptr, nullptr, fromVolume) && CheckNotSystem(drive, allowSystemDisk, o))
                Refuse(o, Rule::TargetInUse, Step::OpenVolume, e);
        } else {
            Fail(o, Step::OpenVolume, e);
        }
        return false;
    }
    // Compared on the open handle, so a path that is pointed elsewhere afterwards cannot change
    // the answer. With confirmed.known false there is nothing to compare and the test is skipped.
    if (confirmed.known && !(vs::IdentityOf(opened, drive) == confirmed)) {
        Refuse(o, Rule::TargetChanged, Step::CheckTarget,
               Reason(Cause::Other, drive + " changed since it was checked: it names another device or file "
                                        "now than the one that was checked and confirmed; check it again and "
                                        "start anew"));
        return false;
    }
    // The order is kept by the short circuit: the size comes first and leaves o.volumeBytes for
    // the later fit check, and the first refusal stops the rest.
    if (!CheckVolumeSize(drive, opened, o) || !CheckTarget(drive, image, o, &opened, &imageHandle, fromVolume) ||
        !CheckNotSystem(drive, allowSystemDisk, o, &opened))
        return false;
    // The caller gets the writable handle that was checked, not a second open by name, which could
    // reach another device.
    volume = std::move(opened);
    return true;
}

// Needs o.volumeBytes from an earlier size check. An image as long as the target or shorter fits
// without being read.
bool CheckFits(const std::string& drive, const std::string& path, const vs::Handle& image, int64_t imageBytes,
               Outcome& o, int64_t& writeBytes, bool fromVolume) {
    writeBytes = imageBytes;
    if (imageBytes <= o.volumeBytes) return true;
    vs::SysError e;
    // For an image of 1,050,000 bytes and a target of 1,000,000, the last 50,000 bytes are read.
    // If they are all zero, writeBytes drops to 1,000,000 and the restore goes on.
    if (AllZeroFrom(image, o.volumeBytes, imageBytes, e)) {
        writeBytes = o.volumeBytes;  // the image's excess is only zeros: leave it out
        return true;
    }
    // The tail was not all zero or could not be read; an error means the latter, which says
    // nothing about whether the image fits.
    if (e) {
        Fail(o, fromVolume ? Step::ReadVolume : Step::ReadImage, e);
        return false;
    }
    RefuseTooSmall(drive, path, imageBytes, o, fromVolume);
    return false;
}

// No target is refused with or without a rescue. Beyond that, a plain clone takes any number and a
// rescue takes one.
bool CheckCloneTargets(size_t targets, bool rescue, Outcome& o) {
    if (targets == 0) {
        Refuse(o, Rule::VolumeWrongKind, Step::CheckTarget,
               Reason(Cause::NotFound, "a clone needs at least one target drive"));
        return false;
    }
    if (!rescue || targets == 1) return true;
    Refuse(o, Rule::RescueOptions, Step::Start,
           Reason(Cause::Other, "a rescue (a clone with a map) writes one target; give one target drive"));
    return false;
}

bool CheckRescueTargetFits(const std::string& target, int64_t targetBytes, const std::string& source,
                           int64_t sourceBytes, Outcome& o) {
    // Unlike CheckFits, this gives no allowance for a tail of zeros: a target even one byte
    // shorter than its source is refused.
    if (targetBytes >= sourceBytes) return true;
    Refuse(o, Rule::TargetTooSmall, Step::CheckTarget,
           Reason(Cause::NoSpace, target + " (" + SizeText(targetBytes) + ") is smaller than the source " + source +
                                      " (" + SizeText(sourceBytes) + "); a rescue onto a drive needs one at least as large"));
    return false;
}

bool CheckTargetsApart(const std::string& drive, const vs::Identity& identity, const std::string& path,
                       const std::string& other, const vs::Identity& otherIdentity, const std::string& otherPath,
                       Outcome& o) {
    // An equal identity is enough to refuse, whatever the paths say. It also chooses between the
    // two wordings, the same device or shared storage.
    const bool same = identity == otherIdentity;
    if (!same && !vs::SharesStorage(path, otherPath)) return true;
    Refuse(o, Rule::TargetInUse, Step::CheckTarget,
           Reason(Cause::InUse, drive + (same ? " is the same device as " : " shares storage with ") + other +
                                    "; each target must be a drive of its own"));
    return false;
}

// Returns nothing, so the caller must itself return false. The target's size in the message is
// o.volumeBytes, which has to be filled before.
void RefuseTooSmall(const std::string& drive, const std::string& path, int64_t imageBytes, Outcome& o,
                    bool fromVolume) {
    Refuse(o, Rule::TargetTooSmall, Step::CheckTarget,
           Reason(Cause::NoSpace, drive + " (" + SizeText(o.volumeBytes) + ") is smaller than the " +
                                      (fromVolume ? "source " : "image ") + path +
                                      " (" + SizeText(imageBytes) + "), which holds data beyond " + drive +
                                      "'s end"));
}

bool CheckFitsCompressed(const std::string& drive, const std::string& path, const vs::Handle& image, Codec codec,
                         int64_t imageBytes, Outcome& o, int64_t& writeBytes, bool& lengthIsLimit) {
    // With imageBytes -1 and a target of 1,000,000 bytes, lengthIsLimit is true and writeBytes is
    // 1,000,000; the next test then passes, as -1 is below any volume's length, and nothing is
    // decoded here.
    lengthIsLimit = imageBytes < 0;
    writeBytes = lengthIsLimit ? o.volumeBytes : std::min(imageBytes, o.volumeBytes);
    if (imageBytes <= o.volumeBytes) return true;
    // A second decoder over the same file reads on to the target's end and past it.
    std::unique_ptr<ImageStream> stream;
    vs::SysError e = OpenImageStream(image, codec, path, stream);
    // Holds decoded data that is dropped unread, so it need not be filled with zeros first.
    AlignedBuffer skip(4 << 20, AlignedBuffer::Fill::None);
    // Decodes up to the target's end, because the stream is read from its start and the bytes in
    // question come after that point. The last piece is cut short to stop exactly there.
    for (int64_t at = 0; !e && at < o.volumeBytes;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(skip.size, o.volumeBytes - at));
        size_t got = 0;
        e = stream->Read(skip.data, n, got);
        at += static_cast<int64_t>(got);
        // A short read means the data ended early. With 6,000,000 bytes recorded, a target of
        // 5,000,000 and data ending at 4,500,000, the first read gives 4,194,304 bytes and the
        // second 305,696 of the 805,696 asked for, so the message names byte 4500000.
        if (!e && got < n) e = vs::Condition(Cause::Other, path + " ends at byte " + std::to_string(at) + ", before the " + std::to_string(imageBytes) + " bytes it records");
    }
    bool zero = false;
    int64_t at = -1;
    // The stream now stands at the target's end, so this looks at the excess alone. It is skipped
    // after an error, since the position would then be unknown.
    if (!e) e = RestIsZero(*stream, o.volumeBytes, zero, at);
    if (e) {
        Fail(o, Step::ReadImage, e);
        return false;
    }
    // writeBytes needs no change: std::min above has already set it to the target's length.
    if (zero) return true;
    RefuseTooSmall(drive, path, imageBytes, o);
    return false;
}

}  // namespace sw
