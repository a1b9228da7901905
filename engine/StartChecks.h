// The checks a pass makes before it reads or writes anything, each refusal worded once.
// All but CheckFits look only at metadata (names, kinds, sizes, mounts, holders), so the
// operation layer runs them before a job exists; the passes run them again, since a pass
// must be safe on its own. Each returns false after recording a refusal or a failure.
//
// The checks of a volume that a pass writes or reads from hold for what is open: given
// its handle, they look at what the handle is open on (vs::OpenedPath), whatever the
// path names by then, while their words name the path the user gave.
#pragma once

#include <cstdint>
#include <string>

#include "Outcome.h"
#include "ImageFormat.h"
#include "RescueMap.h"

namespace sw {

// The smallest volume an operation takes: one whole KiB.
constexpr int64_t kMinimumVolumeBytes = 1024;

bool CheckBlockSize(int64_t blockBytes, Outcome& o);

// The volume is a block device or a regular file that opens for reading and holds at
// least one whole KiB. Its length goes into o.volumeBytes; the open handle into *keep,
// where given.
bool CheckVolume(const std::string& drive, Outcome& o, vs::Handle* keep = nullptr);

// The volume open on h holds at least one whole KiB; its length goes into o.volumeBytes.
bool CheckVolumeSize(const std::string& drive, const vs::Handle& h, Outcome& o);

// A new image: neither its name nor its temporary name exists, both names fit the
// file-name limit of the image's folder (and so do the checksum file's and its temporary
// name's where the pass writes one: sidecar), and its folder does not lie on the volume
// it is made of (the image would read its own growing tail): the volume open on *volume
// where given.
bool CheckNewImage(const std::string& drive, const std::string& image, Outcome& o, bool sidecar = false,
                   const vs::Handle* volume = nullptr);

// The image's folder does not lie on the volume it is made of (the image would read its
// own growing tail): the volume open on *volume where given.
bool CheckImageOutsideVolume(const std::string& drive, const std::string& image, Outcome& o,
                             const vs::Handle* volume = nullptr);

// The image's kind (by its name) is one this build reads and writes, SHA-256 is to be had
// where asked for, and a checksum file to be written beside a new image does not exist.
// A create or a clone of the used space only: this build reads file systems, and no
// checksum file is asked for (a rescue refuses one by itself). A new image's record of
// held ranges is CheckNewImage's.
bool CheckUsedOnlyOptions(bool rescue, bool sha256, Outcome& o);

bool CheckImageKind(const std::string& image, bool sha256, bool newSidecar, Outcome& o);

// The image's kind (by its name) is one this build can make (write) or read.
bool CheckCodec(const std::string& image, bool write, Outcome& o);

// SHA-256 is to be had in this build: asked for a pass (step), or to check a checksum
// file (sidecar, named in the words).
bool CheckSha256(Step step, Outcome& o, const std::string& sidecar = {});

// The image has a checksum file to be checked against.
bool CheckSidecarExists(const std::string& image, Outcome& o);

// A rescue reads a failing volume once, out of order: it takes neither a checksum nor a
// read-back, and refuses to start when asked for either rather than drop them unsaid.
bool CheckRescueOptions(bool sha256, bool verify, Outcome& o);

// A rescue writes out of order, so its image is raw.
bool CheckRescueImage(const std::string& image, Outcome& o);

// A rescue's map file: it is none of the files the pass reads or writes (the volume, and
// for a create the image, its temporary file and its checksum files), compared by what
// the names resolve to, not by their texts; where it exists (resumed), it reads as a map
// of a volume of volumeBytes bytes, into map.
bool CheckMapFile(const std::string& mapFile, const std::string& drive, const std::string& image,
                  int64_t volumeBytes, RescueMap& map, bool& resumed, Outcome& o);

// The map file is none of the files the pass reads or writes (the volume, and where an
// image is given the image, its temporary file and its checksum files), compared by what
// the names resolve to. thing names the file in the refusal ("map", "list").
bool CheckMapIsItsOwnFile(const std::string& mapFile, const std::string& drive, const std::string& image,
                          Outcome& o, const char* thing = "map");

// The image to restore opens, is a file or a device, and is not empty. The open handle
// goes into image; wholeChunks opens it for a pass that reads it whole in aligned chunks
// (vs::OpenImageForDirectRead).
bool CheckRestoreImage(const std::string& path, Outcome& o, vs::Handle& image, int64_t& imageBytes,
                       bool wholeChunks = false);

// The restore target is not mounted, not in use under another name (a loop device over
// it, a device stacked on it), and shares no storage with the image: the target and the
// image open on *volume and *imageHandle where given. fromVolume: what is written comes
// from another volume (a clone), named by image, which the target must neither be nor
// share storage with.
bool CheckTarget(const std::string& drive, const std::string& image, Outcome& o, const vs::Handle* volume = nullptr,
                 const vs::Handle* imageHandle = nullptr, bool fromVolume = false);

// The restore target does not lie on the disk that holds the running system (its /,
// /boot, /usr or swap in use), unless the user confirmed that a second time (allowed):
// the target open on *volume where given.
bool CheckNotSystem(const std::string& drive, bool allowed, Outcome& o, const vs::Handle* volume = nullptr);

// Opens the restore target for writing (exclusively where the system can), then checks
// what was opened: it is the target the user confirmed (confirmed, where known), it
// holds a whole KiB (its length into o.volumeBytes), and CheckTarget and CheckNotSystem
// (allowSystemDisk) hold for it and the image open on imageHandle. On success
// the open target is in volume; otherwise it is closed again, nothing written.
bool OpenTarget(const std::string& drive, const std::string& image, const vs::Handle& imageHandle,
                const vs::Identity& confirmed, bool allowSystemDisk, Outcome& o,
                vs::Handle& volume, bool fromVolume = false);

// The bytes a restore writes: the image's length, or the target's when the image's bytes
// beyond the target's end are all zero (it reads them). Refuses a target too small.
// fromVolume: the bytes come from a volume (a clone's source), not an image.
bool CheckFits(const std::string& drive, const std::string& path, const vs::Handle& image, int64_t imageBytes,
               Outcome& o, int64_t& writeBytes, bool fromVolume = false);

// The same for a compressed image of imageBytes bytes of data (-1 where its format does
// not record its length): data beyond the target's end is decoded and checked before
// anything is written. Of an image whose length is not recorded at most the target's
// length is written (lengthIsLimit), and what lies beyond is checked after writing.
bool CheckFitsCompressed(const std::string& drive, const std::string& path, const vs::Handle& image, Codec codec,
                         int64_t imageBytes, Outcome& o, int64_t& writeBytes, bool& lengthIsLimit);

// A clone writes at least one target, and a clone with a map (a rescue) exactly one.
bool CheckCloneTargets(size_t targets, bool rescue, Outcome& o);

// A rescue writes anywhere in its source's length, in any order: the target it writes
// holds at least that much.
bool CheckRescueTargetFits(const std::string& target, int64_t targetBytes, const std::string& source,
                           int64_t sourceBytes, Outcome& o);

// Two targets of one pass are two drives: neither one device twice (same identity) nor
// two that share storage (by the paths given: the opened ones where they are open).
bool CheckTargetsApart(const std::string& drive, const vs::Identity& identity, const std::string& path,
                       const std::string& other, const vs::Identity& otherIdentity, const std::string& otherPath,
                       Outcome& o);

// Fails a restore whose image holds data beyond the target's end; at: the first such byte.
void RefuseTooSmall(const std::string& drive, const std::string& path, int64_t imageBytes, Outcome& o,
                    bool fromVolume = false);

}  // namespace sw
