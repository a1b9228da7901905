#include "DozizAduv.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <sstream>

#include "AlignedIo.h"
#include "BlockWalk.h"
#include "Checksums.h"
#include "ImageFormat.h"
#include "Rescue.h"
#include "StartChecks.h"
#include "UsedSpace.h"
#include "Verify.h"

namespace sw {

int64_t ImageFileSize(const std::string& path) { return vs::ImageFileSize(path); }

namespace {

using Clock = std::chrono::steady_clock;

BadBlockPolicy CopyPolicy(bool readBad, int retries) {
    BadBlockPolicy p;
    p.kind = readBad ? BadBlockPolicy::Kind::Retry : BadBlockPolicy::Kind::Skip;
    p.retries = retries;
    return p;
}

// The outcome's result from its counts, and its time.
void Finish(Outcome& o, Clock::time_point start) {
    CountBadBlocks(o);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

void TakeChecksums(Outcome& o, const PassChecksums& sums) {
    o.xxh128 = sums.xxh128;
    o.sha256 = sums.sha256;
}

// The checksum file's line for an image, as sha256sum writes it: "HEX  NAME", the name
// without its folder. A name with a backslash, a newline or a carriage return takes
// sha256sum's escaped form: a backslash before the hex, and \\, \n and \r in the name.
std::string SidecarLine(const std::string& image, const std::string& hex) {
    const std::string name = std::filesystem::path(image).filename().string();
    if (name.find_first_of("\\\n\r") == std::string::npos) return hex + "  " + name + "\n";
    std::string escaped;
    for (char c : name) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    return "\\" + hex + "  " + escaped + "\n";
}

// Creates a temporary for the file name, "NAME.XXXXXX", under a name no other file has.
vs::SysError CreateTemporaryFor(const std::string& name, std::string& temp, vs::Handle& h) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    vs::SysError e;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string unique(6, 'X');
        for (char& c : unique) c = kChars[random() % (sizeof kChars - 1)];
        temp = name + "." + unique;
        e = vs::CreateImageFile(temp, h);
        if (e.cause != vs::SysError::Cause::AlreadyExists) return e;
    }
    return e;
}

// Writes a small file beside an image under a temporary name first, so that it appears
// whole or not at all, and gives it its name without replacing any file.
vs::SysError WriteNewFile(const std::string& name, const std::string& text) {
    std::string temp;
    vs::Handle h;
    vs::SysError e = CreateTemporaryFor(name, temp, h);
    if (!e) {
        size_t done = 0;
        e = vs::WriteAt(h, text.data(), text.size(), 0, done);
        if (!e) e = vs::Flush(h);
        if (vs::SysError c = h.Close(); !e) e = c;
        if (!e) e = vs::RenameNoReplace(temp, name);
        if (e) vs::RemoveFile(temp);
    }
    return e;
}

// The checksum file of a finished image.
void WriteSidecar(const std::string& image, const std::string& hex, Outcome& o) {
    if (vs::SysError e = WriteNewFile(SidecarName(image), SidecarLine(image, hex))) {
        Fail(o, Step::WriteSidecar, e);
        return;
    }
    o.sidecar = SidecarName(image);
}

}  // namespace

namespace {

// What the bad ranges of a finished pass hit, read after the pass from path: the image
// just written, a clone's target or the scanned volume. The bytes in unread (what the
// pass could not read, and what a rescue has not read yet) are never asked of it. A
// stopped pass names nothing (the reading may take a while on a large file system):
// `damaged` with its map does it later.
// The error is the reading's, where the file systems could not be read at all; stopped
// says stop ended it (nothing is named then).
vs::SysError NameDamaged(const std::string& path, const std::vector<ByteRange>& unread, Outcome& o,
                         const StopCheck& stop, bool& stopped) {
    stopped = false;
    if (o.badRanges.empty() || !UsedSpaceAvailable()) return {};
    Damage d;
    if (vs::SysError e = NameDamageIn(path, o.volumeBytes, o.badRanges, unread, d, stop)) return e;
    if (d.stopped) {
        stopped = true;
        return {};
    }
    // Where nothing could be named (no file system read here), nothing is listed.
    if (std::any_of(d.pieces.begin(), d.pieces.end(),
                    [](const DamagedPiece& p) { return p.kind != DamagedPiece::Kind::Unknown; }))
        o.damaged = std::move(d.pieces);
    o.notes.insert(o.notes.end(), d.notes.begin(), d.notes.end());
    return {};
}

// How long naming after a pass may take: well above what the largest file systems take
// (bench/damaged.sh; see the README's naming section), so that only a naming that went
// astray meets it.
constexpr auto kNamingLimit = std::chrono::minutes(10);

// Stops a look at the structures when the pass's control is cancelled (and waits while
// it is paused).
StopCheck StopOn(PassControl* control) {
    if (!control) return {};
    return [control] { return !control->Checkpoint(); };
}

// The same after a pass, which went its way whatever the naming met: a failure to read
// the file systems is a note, and so is a naming that was stopped or took longer than
// kNamingLimit (which then ends): the pass's outcome stands.
void NameDamagedAfterPass(const std::string& path, const std::vector<ByteRange>& unread, Outcome& o,
                          PassControl* control) {
    const auto deadline = Clock::now() + kNamingLimit;
    bool late = false;
    const StopCheck stop = [&] {
        if (control && !control->Checkpoint()) return true;
        late = Clock::now() >= deadline;
        return late;
    };
    bool stopped = false;
    if (vs::SysError e = NameDamaged(path, unread, o, stop, stopped))
        o.notes.push_back("the files in the bad ranges could not be named: " + e.message);
    else if (stopped && late)
        o.notes.push_back("naming the files in the bad ranges took longer than " +
                          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kNamingLimit).count()) +
                          " minutes and was given up: sectorwise-cli damaged with the bad ranges names them");
    else if (stopped)
        o.notes.push_back("naming the files in the bad ranges was stopped: sectorwise-cli damaged with the bad "
                          "ranges names them");
}

// What a rescue's map has not read: everything but what it finished.
std::vector<ByteRange> Unread(const std::vector<MapExtent>& map) {
    std::vector<ByteRange> out;
    for (const MapExtent& e : map)
        if (e.status != Area::Finished) out.push_back({e.pos, e.size});
    return out;
}

// Whether a volume's first bytes show a mark of a partition table or a file system the
// used-space readers may know: the boot signature of a DOS table or a FAT, NTFS or exFAT
// boot sector (a GPT sits behind a protective DOS table), an ext2/3/4 superblock's
// magic, a Sun, BSD or Mac label. Random or blank data shows none.
bool MayHoldTablesOrFileSystems(const std::vector<char>& head) {
    const auto at = [&](size_t offset, const char* bytes, size_t n) {
        return offset + n <= head.size() && std::memcmp(head.data() + offset, bytes, n) == 0;
    };
    return at(510, "\x55\xAA", 2) || at(1080, "\x53\xEF", 2) || at(3, "NTFS    ", 8) || at(3, "EXFAT   ", 8) ||
           at(508, "\xDA\xBE", 2) || at(512, "\x57\x45\x56\x82", 4) || at(576, "\x57\x45\x56\x82", 4) ||
           at(0, "ER", 2) || at(512, "PM", 2);
}

// Everything in [0, total) outside the free ranges (in order, apart), each free range
// narrowed to whole sectors.
std::vector<ByteRange> OutsideFree(const std::vector<ByteRange>& free, int64_t total, int64_t sector) {
    std::vector<ByteRange> out;
    int64_t at = 0;
    for (const ByteRange& f : free) {
        const int64_t from = (f.offset + sector - 1) / sector * sector;
        const int64_t to = std::min(total, (f.offset + f.length) / sector * sector);
        if (to <= from || from < at) continue;
        if (from > at) out.push_back({at, from - at});
        at = to;
    }
    if (total > at) out.push_back({at, total - at});
    return out;
}

// The order of a rescue: what the volume's file systems use first and their free space
// last, or (usedOnly) what they use and nothing else. The structures are read through the
// rescue itself, so that what they take from the volume is kept as rescued and never read
// from it again. Where they cannot be read the volume is read from its start, and the
// notes say why. held gets the stretches a rescue of the used space reads.
void PlanRescueOrder(const vs::Handle& volume, const std::string& drive, bool usedOnly, int64_t blockBytes,
                     PassControl* control, RescueIo& io, std::vector<ByteRange>& held, Outcome& o) {
    const unsigned sector = std::max(volume.SectorSize(), 512u);
    const bool mounted = !vs::MountPoints(drive).empty();
    io.plan = [=, &held, &o](const VolumeRead& read) {
        const int64_t bytes = o.volumeBytes;
        RescueOrder order;
        if (!usedOnly) {
            // A volume whose first 4 KiB show neither a partition table nor a file system
            // the readers know is read from its start at once: no library is loaded and
            // nothing probed before its good data (what this look reads is kept).
            std::vector<char> head(static_cast<size_t>(std::min<int64_t>(bytes, 4096)));
            if (!read(0, head.data(), head.size()) && !MayHoldTablesOrFileSystems(head)) return order;
            if (o.result != PassResult::Completed || !UsedSpaceAvailable()) return order;
        }
        UsedSpace used;
        if (vs::SysError e = FindUsedSpace(read, sector, bytes, drive, mounted, used, StopOn(control))) {
            if (usedOnly)
                o.notes.push_back("the file systems' allocation could not be read (" + e.message +
                                  "); the volume is read from its start");
            return order;
        }
        // Stopped while the structures were read: the rescue stops at its next block.
        if (o.result != PassResult::Completed || used.stopped) return order;
        const bool reordered = !used.readFailed && used.heldBytes < bytes;
        if (usedOnly) {
            o.notes.insert(o.notes.end(), used.areas.begin(), used.areas.end());
            if (used.readFailed) {
                o.notes.push_back("the file systems' allocation could not be read whole; the volume is read from its "
                                  "start, all of it");
                return order;
            }
        } else if (used.readFailed) {
            // Where a read failed, even what is on the volume may be unknown.
            o.notes.push_back("the file systems' structures could not be read (" + used.failure +
                              "); the volume is read from its start");
            return order;
        } else if (reordered) {
            o.notes.insert(o.notes.end(), used.areas.begin(), used.areas.end());
        }
        if (!reordered) return order;
        // The rescue keeps out of the free space to the sector, not to the 4 KiB of a
        // plain copy: a file system of 1 KiB blocks has free blocks inside those.
        order.first = OutsideFree(used.free, bytes, sector);
        const int64_t usedBytes = RangesBytes(order.first);
        order.firstOnly = usedOnly;
        if (!usedOnly) {
            o.notes.push_back("the " + SizeText(usedBytes) + " the file systems use are read first, their " +
                              SizeText(bytes - usedBytes) + " of free space after");
            return order;
        }
        held = order.first;
        o.heldBytes = usedBytes;
        // The pass's blocks, and a display's maximum, are those of what it reads.
        o.blocks = PassBlockCount(usedBytes, blockBytes);
        if (control) control->SetPassBlocks(o.blocks);
        o.notes.push_back("only the " + SizeText(usedBytes) + " the file systems use are read");
        return order;
    };
}

// The record beside a rescue image of the used space: the checksum of its held ranges
// and its pieces, read off the image written at path, not the failing volume. It replaces
// the record an earlier run left, all at once. False after failing o.
bool WriteRescueRecord(const std::string& path, const std::string& imageFile, int64_t bytes,
                       const std::vector<ByteRange>& held, int64_t blockBytes, Outcome& o) {
    vs::Handle image;
    if (vs::SysError e = vs::OpenVolumeForRead(path, image)) {
        Fail(o, Step::WriteRecord, e);
        return false;
    }
    PassChecksums sums;
    sums.xxh = true;
    sums.segmentTable = false;
    Outcome read;
    PassIo io;
    io.source = &image;
    io.sourceBytes = bytes;
    io.ranges = held;
    io.sums = &sums;
    io.readStep = Step::ReadImage;
    BadBlockPolicy policy;
    policy.failOnGiveUp = true;
    RunPass(io, blockBytes, policy, nullptr, nullptr, read);
    vs::SysError e = read.result == PassResult::Completed ? vs::SysError{} : read.error;
    HeldRecord record;
    record.length = bytes;
    record.xxh128 = sums.xxh128;
    record.held = held;
    record.pieces = HeldPiecePlaces(held, true);
    if (!e) e = ReadHeldPieces(path, Codec::Raw, held, record.pieces);
    if (!e) e = vs::WriteFileReplacing(HeldRecordName(imageFile), FormatHeldRecord(record));
    if (e) {
        Fail(o, Step::WriteRecord, e);
        return false;
    }
    o.heldRecord = HeldRecordName(imageFile);
    return true;
}

// The bytes of ranges (in order, apart) that a map's extents call finished.
int64_t FinishedIn(const std::vector<MapExtent>& map, const std::vector<ByteRange>& ranges) {
    int64_t total = 0;
    size_t m = 0;
    for (const ByteRange& r : ranges) {
        while (m < map.size() && map[m].pos + map[m].size <= r.offset) ++m;
        for (size_t k = m; k < map.size() && map[k].pos < r.offset + r.length; ++k)
            if (map[k].status == Area::Finished)
                total += std::min(map[k].pos + map[k].size, r.offset + r.length) - std::max(map[k].pos, r.offset);
    }
    return total;
}

// Keeps the record beside a rescue's image true to what the image holds once a run has
// written into it: an image that now holds every byte of the volume (read, or known bad)
// has no record, and is used whole; a run that finished reading the used space writes
// the record of what it read; a record an earlier run left, whose ranges this run read
// more of (bad sectors that gave in), gets their checksums anew. held: what this run, of
// the used space only, read; before: the record beside the image as the run started
// (recorded: whether there was one) and the map then.
void KeepRescueRecordTrue(const std::string& writing, const std::string& imageFile, const RescueMap& map,
                          const std::vector<MapExtent>& mapBefore, const std::vector<ByteRange>& held,
                          const HeldRecord& before, bool recorded, int64_t blockBytes, Outcome& o) {
    const std::string name = HeldRecordName(imageFile);
    if (map.Total(Area::Finished) + map.Total(Area::BadSector) == map.Size()) {
        if (!recorded && !vs::PathExists(name)) return;
        if (vs::SysError e = vs::RemoveFile(name)) {
            e.message = name + " no longer describes " + imageFile + ", which now holds every byte of the volume, "
                        "and cannot be removed: " + e.message + "; remove it, or the image is taken for a copy of "
                        "the used space only";
            Fail(o, Step::WriteRecord, e);
            return;
        }
        o.heldRecord.clear();
        o.notes.push_back(imageFile + " now holds every byte of the volume that could be read: the record of its "
                          "used space, " + name + ", was removed, and the image is restored and compared whole");
        return;
    }
    // Where that record cannot be written, the one an earlier run left is seen to below.
    if (!held.empty() && o.result == PassResult::Completed && map.phase == RescuePhase::Finished &&
        WriteRescueRecord(writing, imageFile, o.volumeBytes, held, blockBytes, o))
        return;
    if (!recorded || FinishedIn(map.Extents(), before.held) == FinishedIn(mapBefore, before.held)) return;
    // A stopped or failed run still leaves a true record, or none: never a stale one.
    Outcome rewrite;
    if (WriteRescueRecord(writing, imageFile, o.volumeBytes, before.held, blockBytes, rewrite)) {
        o.heldRecord = rewrite.heldRecord;
        return;
    }
    const vs::SysError removed = vs::RemoveFile(name);
    o.notes.push_back("the ranges " + name + " lists were read further, and its checksums could not be written anew (" +
                      rewrite.error.message + "): " +
                      (removed ? "it could not be removed either (" + removed.message + "); remove it before using " +
                                     imageFile
                               : "it was removed, and " + imageFile + " is restored and compared whole; a rescue "
                                 "of the used space that finishes writes it again"));
    if (removed) Fail(o, Step::WriteRecord, removed);
}

// The map a rescue resumes from, or a fresh one, checked against the volume it is to
// describe. False after a refusal or a failure.
bool LoadMap(const std::string& drive, const std::string& imageFile, const vs::Handle& volume,
             const PassOptions& options, RescueMap& map, bool& resumed, Outcome& o) {
    const int64_t size = o.volumeBytes;
    if (!CheckMapFile(options.mapFile, drive, imageFile, size, map, resumed, o)) return false;
    const VolumeTag recorded = map.volume;
    if (!resumed) {
        // A fresh map takes the volume's first and last 4 KiB from the rescue's own reads.
        map.volume.size = size;
        map.volume.name = drive;
        return true;
    }
    // What the map recorded is read to compare, and of a map that records nothing what it
    // calls finished, to record it; the rest the rescue takes from its own reads when it
    // comes to them (a rescue of the used space may never read the volume's last 4 KiB,
    // free space).
    const auto finished = [&](int64_t at, int64_t length) {
        int64_t a = 0, n = 0;
        return length > 0 && map.NextFrom(at, Area::Finished, a, n) && a == at && n >= length;
    };
    const bool head = !recorded.head.empty() || (!recorded.Known() && finished(0, TagHeadBytes(size)));
    const bool tail = !recorded.tail.empty() ||
                      (!recorded.Known() && finished(TagTailStart(size), size - TagTailStart(size)));
    VolumeTag now;
    if (vs::SysError e = ReadVolumeTag(volume, size, drive, now, head, tail)) {
        Fail(o, Step::ReadVolume, e);
        return false;
    }
    bool compared = false;
    std::string why;
    if (!recorded.Known()) {
        o.notes.push_back(options.mapFile + " does not say which volume it belongs to (a GNU ddrescue map, or one "
                                            "from an earlier Sectorwise): make sure it is the map of " + drive +
                          "; it records " + drive + " from now on");
    } else if (!SameVolume(recorded, now, compared, why)) {
        Refuse(o, Rule::MapUnusable, Step::CheckImage,
               vs::Condition(vs::SysError::Cause::Other,
                             options.mapFile + " is the map of another volume (" + recorded.name + ", " +
                                 SizeText(recorded.size) + "), not of " + drive + ": " + why));
        return false;
    } else if (!compared) {
        o.notes.push_back("whether " + options.mapFile + " is the map of " + drive +
                          " could not be confirmed: the first and last 4 KiB of the volume could not be read then "
                          "and now");
    }
    // What could be read either time stays recorded.
    if (now.head.empty()) now.head = recorded.head;
    if (now.tail.empty()) now.tail = recorded.tail;
    map.volume = now;
    return true;
}

// A create as a rescue: into a new temporary image, or resumed into the image (or its
// temporary file) that the map describes.
void RescueToImage(const std::string& drive, const std::string& imageFile, const vs::Handle& volume,
                   const BadBlockPolicy& policy, ProgressProc onProgress, int blockBytes, PassControl* control,
                   const PassOptions& options, Outcome& o) {
    RescueMap map;
    bool resumed = false;
    if (!LoadMap(drive, imageFile, volume, options, map, resumed, o)) return;
    const std::vector<MapExtent> mapBefore = map.Extents();
    HeldRecord recordBefore;
    bool recorded = false;
    const std::string partial = PartialName(imageFile);
    std::string writing;
    vs::Handle image;
    bool created = false;
    if (resumed && (vs::PathExists(partial) || vs::PathExists(imageFile))) {
        writing = vs::PathExists(partial) ? partial : imageFile;
        if (!CheckImageOutsideVolume(drive, imageFile, o, &volume)) return;
        // The record of its used space, where an earlier run left one: this run keeps it
        // true, which takes a record that is whole and of this image (read before the
        // image is open for writing, which no other reader may share).
        if (!ReadHeldRecord(imageFile, o.volumeBytes, recordBefore, recorded, o, writing)) return;
        if (vs::SysError e = vs::OpenImageForUpdate(writing, image)) {
            Refuse(o, e.cause == vs::SysError::Cause::InUse ? Rule::TargetInUse : Rule::ImageUnusable,
                   Step::OpenImage, e);
            return;
        }
        // A rescue's image has the volume's length: a longer file is not one.
        int64_t length = 0;
        if (vs::SysError e = vs::SizeOf(image, length)) {
            Fail(o, Step::OpenImage, e);
            return;
        }
        if (length > o.volumeBytes) {
            Refuse(o, Rule::ImageUnusable, Step::CheckImage,
                   vs::Condition(vs::SysError::Cause::Other,
                                 writing + " (" + SizeText(length) + ") is longer than " + drive + " (" +
                                     SizeText(o.volumeBytes) + "): it is not a rescue image of it"));
            return;
        }
    } else if (resumed && map.Total(Area::Finished) > 0) {
        Refuse(o, Rule::MapUnusable, Step::CheckImage,
               vs::Condition(vs::SysError::Cause::NotFound,
                             options.mapFile + " says " + SizeText(map.Total(Area::Finished)) +
                                 " are already read, but neither " + imageFile + " nor " + partial + " exists"));
        return;
    } else {
        if (!CheckNewImage(drive, imageFile, o, false, &volume)) return;
        writing = partial;
        if (vs::SysError e = vs::CreateImageFile(partial, image)) {
            if (e.cause == vs::SysError::Cause::AlreadyExists)
                Refuse(o, Rule::ImageExists, Step::CreateImage, e);
            else
                Fail(o, Step::CreateImage, e);
            return;
        }
        created = true;
    }
    // The image has the volume's length from the start: what is not read yet is a hole.
    std::vector<ByteRange> held;  // a rescue of the used space only: what it read
    vs::SysError e = vs::SetLength(image, o.volumeBytes);
    if (e) {
        Fail(o, Step::WriteImage, e);
    } else {
        o.blocks = PassBlockCount(o.volumeBytes, blockBytes);
        // Zero stretches of an image this run made are left as holes, like any create's.
        const std::unique_ptr<ChunkSink> sink = RescueImageSink(image, created && options.sparse);
        RescueIo io;
        io.source = &volume;
        io.sourceBytes = o.volumeBytes;
        io.image = &image;
        io.sink = sink.get();
        io.mapPath = options.mapFile;
        io.commandLine = options.commandLine;
        PlanRescueOrder(volume, drive, options.usedOnly, blockBytes, control, io, held, o);
        RunRescue(io, map, blockBytes, policy, onProgress, control, o);
    }
    if (vs::SysError c = image.Close()) Fail(o, Step::CloseImage, c);
    // A finished rescue of the used space only gets its record, as any copy of the used
    // space does; a record an earlier run left is kept true to the image.
    KeepRescueRecordTrue(writing, imageFile, map, mapBefore, held, recordBefore, recorded, blockBytes, o);
    o.map = map.Extents();
    o.imageBytes = o.storedBytes = o.volumeBytes;
    // A file this run made that holds nothing read is removed again, so that a rescue that
    // could not start leaves nothing behind that refuses the same command later.
    if (created && map.Total(Area::Finished) == 0 && o.result != PassResult::Completed && !vs::RemoveFile(partial)) {
        o.imageBytes = o.storedBytes = -1;
        return;
    }
    if (writing == partial && o.result == PassResult::Completed) {  // Finish() has not run yet
        if (vs::SysError r = vs::RenameNoReplace(partial, imageFile)) Fail(o, Step::NameImage, r);
    }
    const bool named = writing != partial || o.result == PassResult::Completed;
    if (!named) o.partialImage = partial;
    o.allocatedBytes = vs::AllocatedBytes(named ? imageFile : partial);
    if (IsFinished(o)) NameDamagedAfterPass(named ? imageFile : partial, Unread(o.map), o, control);
}

}  // namespace

Outcome CopyVolumeToImage(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control,
                          const PassOptions& options) {
    const auto start = Clock::now();
    Outcome o;
    o.image = imageFile;
    vs::Handle volume;
    const Codec codec = CodecOf(imageFile);
    if (options.rescue) {
        // A rescue writes out of order, into a raw image.
        o.mapFile = options.mapFile;
        if (CheckBlockSize(blockBytes, o) &&
            (!options.usedOnly || CheckUsedOnlyOptions(true, options.sha256, o)) &&
            CheckRescueOptions(options.sha256, options.verify, o) &&
            CheckRescueImage(imageFile, o) && CheckVolume(drive, o, &volume))
            RescueToImage(drive, imageFile, volume, CopyPolicy(readBad, retries), onProgress, blockBytes, control,
                          options, o);
        Finish(o, start);
        return o;
    }
    // The image's folder is checked against the volume as opened.
    if (!CheckBlockSize(blockBytes, o) || !CheckImageKind(imageFile, options.sha256, true, o) ||
        (options.usedOnly && !CheckUsedOnlyOptions(false, options.sha256, o)) ||
        !CheckVolume(drive, o, &volume) || !CheckNewImage(drive, imageFile, o, options.sha256, &volume))
        return o;
    // A copy of the used space reads the file systems' allocation first: only those
    // ranges are read, and the rest of the image stays zeros.
    UsedSpace used;
    int64_t passBlocks = PassBlockCount(o.volumeBytes, blockBytes);
    if (options.usedOnly) {
        if (vs::SysError e =
                FindUsedSpace(volume, o.volumeBytes, drive, !vs::MountPoints(drive).empty(), used, StopOn(control))) {
            Fail(o, Step::FindUsedSpace, e);
            return o;
        }
        if (used.stopped) {  // stopped before anything was made
            o.result = PassResult::Cancelled;
            Finish(o, start);
            return o;
        }
        o.heldBytes = used.heldBytes;
        o.notes.insert(o.notes.end(), used.areas.begin(), used.areas.end());
        passBlocks = 0;
        for (const ByteRange& r : used.held) passBlocks += PassBlockCount(r.length, blockBytes);
        if (control) control->SetPassBlocks(passBlocks);
    }

    // The image is written under a temporary name and takes its own only when every
    // byte that could be read is in it, so an unfinished image never looks finished.
    const std::string partial = PartialName(imageFile);
    vs::Handle image;
    if (vs::SysError e = vs::CreateImageFile(partial, image)) {
        if (e.cause == vs::SysError::Cause::AlreadyExists)
            Refuse(o, Rule::ImageExists, Step::CreateImage, e);
        else
            Fail(o, Step::CreateImage, e);
        return o;
    }
    o.blocks = passBlocks;
    // The image's format: raw (sparse unless asked otherwise) or compressed. A
    // compressed image's checksum file covers its compressed bytes, which the sink hashes
    // as it writes them.
    std::unique_ptr<ChunkSink> sink;
    PassChecksums sums;
    try {
        sink = ImageSink(image, codec, options.sparse, o.volumeBytes, options.sha256 && codec != Codec::Raw);
        sums.xxh = true;
        sums.sha = options.sha256;
        sums.segmentTable = options.verify;
        PassIo io;
        io.source = &volume;
        io.sourceBytes = o.volumeBytes;
        io.ranges = used.held;
        io.targets = {{&image, sink.get(), Step::WriteImage, Step::FlushImage}};
        io.sums = &sums;
        RunPass(io, blockBytes, CopyPolicy(readBad, retries), onProgress, control, o);
    } catch (...) {
        // A pass that could not even start (no memory for its buffers, a codec or a
        // checksum that would not start) leaves no empty file behind to refuse the same
        // create the next time.
        image.Close();
        if (o.bytesWritten == 0) vs::RemoveFile(partial);
        throw;
    }
    const vs::Identity written = vs::IdentityOf(image, partial);
    if (vs::SysError e = image.Close()) Fail(o, Step::CloseImage, e);
    volume.Close();
    Finish(o, start);
    // A copy of the used space has the volume's length once finished; before, a raw
    // one's file tells how far it got (a compressed one's data length is not known).
    o.imageBytes = !options.usedOnly ? o.bytesWritten
                   : IsFinished(o)   ? o.volumeBytes
                   : codec == Codec::Raw ? ImageFileSize(partial)
                                         : -1;
    o.storedBytes = codec == Codec::Raw ? o.imageBytes : sink->StoredBytes();

    // The image is read back before it takes its name: one that differs from what was
    // read stays under the temporary name, as unfinished.
    if (IsFinished(o) && options.verify)
        VerifyWritten(partial, codec, o.imageBytes, sums, blockBytes, onProgress, control, Step::VerifyImage,
                      VolumeReader(drive, o.badRanges), written, o, -1, used.held);
    if (IsFinished(o)) {
        TakeChecksums(o, sums);
        // The record of what the image holds appears before the image takes its name.
        if (options.usedOnly) {
            // Its pieces are read off the image as written (a compressed one decoded from
            // its start, only as far as they lie).
            HeldRecord record;
            record.length = o.volumeBytes;
            record.xxh128 = sums.xxh128;
            record.held = used.held;
            record.pieces = HeldPiecePlaces(used.held, codec == Codec::Raw);
            vs::SysError e = ReadHeldPieces(partial, codec, used.held, record.pieces);
            if (!e) e = WriteNewFile(HeldRecordName(imageFile), FormatHeldRecord(record));
            if (e)
                Fail(o, Step::WriteRecord, e);
            else
                o.heldRecord = HeldRecordName(imageFile);
        }
    }
    if (IsFinished(o)) {
        if (vs::SysError e = vs::RenameNoReplace(partial, imageFile)) Fail(o, Step::NameImage, e);
    }
    if (IsFinished(o) && options.sha256)
        WriteSidecar(imageFile, codec == Codec::Raw ? sums.sha256 : sink->StoredSha256(), o);
    if (!IsFinished(o) && o.step != Step::WriteSidecar) {
        // An empty file holds nothing of the volume's; anything else is the user's data
        // and stays, under the temporary name.
        const bool empty = codec == Codec::Raw ? o.bytesWritten == 0 : o.storedBytes <= 0;
        const bool removed = empty && !vs::RemoveFile(partial);
        if (!removed) o.partialImage = partial;
    }
    o.allocatedBytes = vs::AllocatedBytes(o.partialImage.empty() ? imageFile : o.partialImage);
    if (IsFinished(o) && codec == Codec::Raw)
        NameDamagedAfterPass(o.partialImage.empty() ? imageFile : o.partialImage, o.badRanges, o, control);
    else if (IsFinished(o) && !o.badRanges.empty() && UsedSpaceAvailable())
        o.notes.push_back("the files in the bad ranges are not named from a compressed image: run sectorwise-cli "
                          "damaged on the volume, or on a raw copy of the image, with its bad ranges");
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

namespace {

// How bad a result is, for the worst of several targets'.
int Severity(PassResult r) {
    switch (r) {
        case PassResult::Completed: return 0;
        case PassResult::CompletedWithBadBlocks: return 1;
        case PassResult::Differs: return 2;
        case PassResult::Cancelled: return 3;
        case PassResult::Failed: return 4;
        case PassResult::Refused: return 5;
    }
    return 4;
}

// A target's refusal or failure at the start stands for the whole restore: nothing is written.
void Adopt(Outcome& o, const Outcome& target) {
    o.result = target.result;
    o.rule = target.rule;
    o.step = target.step;
    o.error = target.error;
    o.volumeBytes = target.volumeBytes;
}

}  // namespace

Outcome CopyImageToVolume(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control,
                          const PassOptions& options) {
    return CopyImageToVolumes({drive}, imageFile, retries, onProgress, blockBytes, readBad, control, options);
}

namespace {

// What a pass that writes volumes reads: an image (its raw bytes, or decoded from a
// stream) or, for a clone, another volume, whose unreadable sectors reach the targets as
// zeros as they reach a create's image.
struct WriteSource {
    std::string name;
    const vs::Handle* handle = nullptr;
    Codec codec = Codec::Raw;
    ImageStream* stream = nullptr;
    int64_t bytes = -1;  // the length of its data; -1: not recorded (a stream's format)
    bool isVolume = false;
    // The used space only: the ranges written (the rest of each target is left as it
    // is), and for an image the checksum its record gives them. Empty: everything.
    std::vector<ByteRange> held;
    std::string heldXxh128;
};

// Writes the source onto every drive: each is opened, then checked (so that every check
// holds for what is written, whatever its path names meanwhile), and none may be
// another's device or share its storage. The outcome of a single image target is the
// pass's own; otherwise each target has one of its own in o.targets, and o's result is
// the worst of theirs.
void WriteVolumes(const WriteSource& src, const std::vector<std::string>& drives, int retries,
                  ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control,
                  const PassOptions& options, Clock::time_point start, Outcome& o) {
    const size_t n = drives.size();
    const bool several = n > 1 || src.isVolume;
    const int64_t sourceVolumeBytes = o.volumeBytes;
    bool lengthIsLimit = false;
    std::vector<vs::Handle> volumes(n);
    std::vector<Outcome> each(several ? n : 0);
    std::vector<int64_t> writeBytes(n, 0);
    for (size_t i = 0; i < n; ++i) {
        Outcome& t = several ? each[i] : o;
        const vs::Identity confirmed = i == 0 ? options.target
                                               : i - 1 < options.moreTargets.size() ? options.moreTargets[i - 1]
                                                                                    : vs::Identity{};
        bool limit = false;
        const bool fits =
            OpenTarget(drives[i], src.name, *src.handle, confirmed, options.allowSystemDisk, t, volumes[i],
                       src.isVolume) &&
            (src.stream ? CheckFitsCompressed(drives[i], src.name, *src.handle, src.codec, src.bytes, t,
                                              writeBytes[i], limit)
                        : CheckFits(drives[i], src.name, *src.handle, src.bytes, t, writeBytes[i], src.isVolume));
        if (!fits) {
            if (several) Adopt(o, t);
            if (src.isVolume) o.volumeBytes = sourceVolumeBytes;
            return;
        }
        lengthIsLimit = lengthIsLimit || limit;
        for (size_t j = 0; j < i; ++j) {
            if (!CheckTargetsApart(drives[i], vs::IdentityOf(volumes[i], drives[i]), vs::OpenedPath(volumes[i], drives[i]),
                                   drives[j], vs::IdentityOf(volumes[j], drives[j]), vs::OpenedPath(volumes[j], drives[j]),
                                   o))
                return;
        }
    }
    // The top level keeps the source's length: a clone's volume, or a restore's (first) target.
    o.volumeBytes = src.isVolume ? sourceVolumeBytes : several ? each[0].volumeBytes : o.volumeBytes;
    const int64_t walkBytes = *std::max_element(writeBytes.begin(), writeBytes.end());
    const std::vector<ByteRange> ranges = PassRanges(src.held, walkBytes, vs::kIoAlignment);
    if (!src.held.empty()) o.heldRanges = ranges;
    o.blocks = 0;
    for (const ByteRange& r : ranges) o.blocks += PassBlockCount(r.length, blockBytes);
    if (control && !src.held.empty()) control->SetPassBlocks(o.blocks);
    if (!src.isVolume) o.imageBytes = src.bytes;
    PassChecksums sums;
    sums.xxh = true;
    sums.sha = options.sha256;
    sums.segmentTable = options.verify;
    PassIo io;
    io.source = src.handle;
    io.sourceBytes = walkBytes;
    io.stream = src.stream;
    io.lengthIsLimit = lengthIsLimit;
    io.ranges = src.held;
    for (size_t i = 0; i < n; ++i)
        io.targets.emplace_back(&volumes[i], nullptr, Step::WriteVolume, Step::FlushVolume,
                                writeBytes[i] < walkBytes ? writeBytes[i] : -1, drives[i]);
    io.sums = &sums;
    io.readStep = src.isVolume ? Step::ReadVolume : Step::ReadImage;
    BadBlockPolicy policy = CopyPolicy(readBad, retries);
    // A block of an image that cannot be read is never replaced by invented bytes on the
    // volume: once the policy gives up, the restore fails. A clone's source is a volume
    // like a create's, its unreadable sectors zeros on the targets.
    policy.failOnGiveUp = !src.isVolume;
    RunPass(io, blockBytes, policy, onProgress, control, o);
    std::vector<vs::Identity> written(n);
    for (size_t i = 0; i < n; ++i) {
        written[i] = vs::IdentityOf(volumes[i], drives[i]);
        if (vs::SysError e = volumes[i].Close()) {
            if (several) {
                Fail(each[i], Step::CloseVolume, e);
                o.targets[i].result = PassResult::Failed;
                o.targets[i].step = Step::CloseVolume;
                o.targets[i].error = e;
            } else {
                Fail(o, Step::CloseVolume, e);
            }
        }
    }
    if (lengthIsLimit && src.held.empty()) o.blocks = PassBlockCount(o.bytesRead, blockBytes);
    // How far the pass read: the end of its last range where it read only some.
    const int64_t reached = src.held.empty() ? o.bytesRead
                                             : std::min(walkBytes, src.held.back().offset + src.held.back().length);
    // An image of the used space must still hold what its record says it does.
    if (IsFinished(o) && !src.heldXxh128.empty() && sums.xxh128 != src.heldXxh128)
        Fail(o, Step::ReadImage,
             vs::Condition(vs::SysError::Cause::Other,
                           "the ranges " + src.name + " holds no longer have the checksum its record " +
                               HeldRecordName(src.name) + " gives (" + src.heldXxh128 + "): the image has changed"));
    const bool walked = IsFinished(o);
    if (src.stream && IsFinished(o)) {
        // Whatever the stream holds past what was written must be zeros (an image larger
        // than the target, whose length its format does not record, or more data than
        // its header says): the restore stops at the target's end and says so.
        bool zero = false;
        int64_t at = -1;
        if (vs::SysError e = RestIsZero(*src.stream, reached, zero, at))
            Fail(o, Step::ReadImage, e);
        else if (!zero)
            Fail(o, Step::CheckTarget,
                 vs::Condition(vs::SysError::Cause::NoSpace,
                               "the image " + src.name + " holds data at byte " + std::to_string(at) +
                                   ", beyond the " + std::to_string(reached) + " bytes written to " +
                                   drives.front() +
                                   (reached >= o.volumeBytes ? " (its end); the restore stopped there"
                                                             : "; its header records fewer bytes")));
        if (o.imageBytes < 0 && IsFinished(o) && src.held.empty()) o.imageBytes = o.bytesRead;
    }
    Finish(o, start);
    // What a target's read-back is narrowed down against where it differs: the image, or
    // the source volume with its unreadable ranges as the zeros written for them.
    const RangeReader reference = src.isVolume ? VolumeReader(src.name, o.badRanges) : ImageReader(src.name, src.codec);
    if (!several) {
        if (IsFinished(o) && options.verify)
            VerifyWritten(drives.front(), Codec::Raw, src.held.empty() ? o.bytesWritten : walkBytes, sums, blockBytes,
                          onProgress, control, Step::VerifyVolume, reference, written.front(), o, -1, src.held);
        if (IsFinished(o)) TakeChecksums(o, sums);
        if (!o.targets.empty()) {
            o.targets[0].volume = drives.front();
            // A single target's ending is the pass's: whatever failed, failed for it.
            static_cast<Ending&>(o.targets[0]) = static_cast<const Ending&>(o);
            o.targets[0].verifyAsked = o.verifyAsked;
            o.targets[0].verified = o.verified;
            if (IsFinished(o)) o.targets[0].xxh128 = o.xxh128;
        }
        return;
    }
    // Each target is read back on its own; the pass's fields tell the first that failed.
    // What the pass wrote: a volume's length is known (its unreadable bytes are not counted
    // read, but were written as zeros), a stream's is what it gave.
    const int64_t passed = src.isVolume || !src.held.empty() ? walkBytes : o.bytesRead;
    for (size_t i = 0; i < n; ++i) {
        TargetOutcome& t = o.targets[i];
        t.volume = drives[i];
        // The image holding data beyond what was written concerns every target.
        if (walked && !IsFinished(o) && t.result == PassResult::Completed) {
            t.result = o.result;
            t.step = o.step;
            t.error = o.error;
        }
        if (t.result == PassResult::Completed && options.verify) {
            Outcome back;
            back.result = PassResult::Completed;
            back.blockBytes = blockBytes;
            back.badBlocks = o.badBlocks;
            // A target that took less than the others (everything the pass read beyond its
            // end was zeros) is read back against the pass's checksums with those zeros.
            VerifyWritten(drives[i], Codec::Raw, passed, sums, blockBytes, onProgress, control, Step::VerifyVolume,
                          reference, written[i], back, writeBytes[i], src.held);
            t.verifyAsked = true;
            t.verified = back.verified;
            if (back.result != PassResult::Completed) {
                t.result = back.result;
                t.step = back.step;
                t.error = back.error;
            }
        }
        if (t.result == PassResult::Completed) {
            t.xxh128 = sums.xxh128;
            // A clone's target holds zeros where the source could not be read.
            if (o.result == PassResult::CompletedWithBadBlocks) t.result = o.result;
        }
    }
    const TargetOutcome* worst = &o.targets.front();
    for (const TargetOutcome& t : o.targets)
        if (Severity(t.result) > Severity(worst->result)) worst = &t;
    if (worst->result == PassResult::Failed && o.result != PassResult::Failed) {
        static_cast<Ending&>(o) = *worst;
    } else if (Severity(worst->result) > Severity(o.result)) {
        o.result = worst->result;
    }
    o.verifyAsked = options.verify;
    o.verified = options.verify && std::all_of(o.targets.begin(), o.targets.end(),
                                               [](const TargetOutcome& t) { return t.verified; });
    if (IsFinished(o)) TakeChecksums(o, sums);
}

}  // namespace

Outcome CopyImageToVolumes(const std::vector<std::string>& drives, const std::string& imageFile, int retries,
                           ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control,
                           const PassOptions& options) {
    const auto start = Clock::now();
    Outcome o;
    o.image = imageFile;
    vs::Handle image;
    WriteSource src;
    src.name = imageFile;
    src.handle = &image;
    src.codec = CodecOf(imageFile);
    std::unique_ptr<ImageStream> stream;
    if (!CheckBlockSize(blockBytes, o) || !CheckImageKind(imageFile, options.sha256, false, o) ||
        !CheckRestoreImage(imageFile, o, image, src.bytes, src.codec == Codec::Raw))
        return o;
    if (src.codec != Codec::Raw) {
        // A compressed image's length comes from its format, where it records one; a
        // header that does not decode fails before anything is written.
        if (vs::SysError e = OpenImageStream(image, src.codec, imageFile, stream)) {
            Fail(o, Step::ReadImage, e);
            return o;
        }
        src.stream = stream.get();
        src.bytes = stream->Length();
    }
    // An image of the used space writes only the ranges it holds.
    HeldRecord record;
    bool recorded = false;
    if (!ReadHeldRecord(imageFile, src.bytes, record, recorded, o)) return o;
    if (recorded) {
        src.held = record.held;
        src.heldXxh128 = record.xxh128;
        o.heldBytes = RangesBytes(record.held);
        o.heldRecord = HeldRecordName(imageFile);
    }
    WriteVolumes(src, drives, retries, onProgress, blockBytes, readBad, control, options, start, o);
    if (recorded && o.imageBytes < 0) o.imageBytes = record.length;
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

namespace {

// Whether [pos, pos + length) is finished in the map.
bool Copied(const RescueMap& map, int64_t pos, int64_t length) {
    for (const MapExtent& e : map.Extents())
        if (e.pos < pos + length && pos < e.pos + e.size && e.status != Area::Finished) return false;
    return length > 0;
}

// What tells the target of a clone with a map from other drives, as the system gives it.
TargetTag TargetTagOf(const vs::Handle& out, const std::string& name, int64_t size) {
    TargetTag t;
    t.size = size;
    t.name = name;
    const vs::Identity id = vs::IdentityOf(out, name);
    if (id.known && id.file) {
        t.kind = "file";
        t.file = std::to_string(id.device) + ":" + std::to_string(id.inode);
        return t;
    }
    vs::DriveInfo d;
    if (!vs::DescribeDrive(vs::OpenedPath(out, name), d) && !vs::DescribeDrive(name, d)) return t;
    t.kind = d.kind;
    t.serial = d.serial;
    t.wwn = d.wwn;
    t.backing = d.backingFile;
    if (d.partitionStart >= 0) t.start = std::to_string(d.partitionStart);
    return t;
}

// A rescue onto a drive goes on only on the drive the map's runs wrote, or it would
// leave another drive holding old data where the map calls it copied: the drive the map
// records must be this one (its length, serial number, world wide name, backing file or
// inode, as far as the system tells them), where the map says the source's first or last
// 4 KiB are copied the target must hold them (the map's volume tag is the source's), and
// samples of what the map calls copied must read the same on both. A map that records
// no target (a create's, GNU ddrescue's, an earlier Sectorwise's) rests on the samples
// alone. Where nothing proves the drive the map's, nothing runs. What cannot be read on
// either side is not compared.
bool HoldsWhatTheMapCopied(const RescueMap& map, const vs::Handle& source, const vs::Handle& target,
                           const std::string& name, const TargetTag& now, Outcome& o) {
    const auto refuse = [&](const std::string& why) {
        Refuse(o, Rule::MapUnusable, Step::CheckTarget,
               vs::Condition(vs::SysError::Cause::Other,
                             name + " " + why + ": it is not the drive this rescue wrote; give that drive, or start "
                                                "anew with a new map"));
        return false;
    };
    const int64_t size = map.volume.size;
    VolumeTag held;
    if (vs::SysError e = ReadVolumeTag(target, size, name, held)) {
        Fail(o, Step::ReadVolume, e);
        return false;
    }
    const struct {
        int64_t at, length;
        const std::string& want;
        const std::string& have;
        const char* what;
    } parts[] = {{0, TagHeadBytes(size), map.volume.head, held.head, "first"},
                 {TagTailStart(size), size - TagTailStart(size), map.volume.tail, held.tail, "last"}};
    for (const auto& part : parts) {
        if (!Copied(map, part.at, part.length) || part.want.empty() || part.have.empty() || part.want == part.have)
            continue;
        return refuse("does not hold the " + std::string(part.what) + " " + SizeText(kTagBytes) + " that " + o.mapFile +
                      " says were copied onto the target");
    }
    bool proven = false;
    std::string why;
    if (map.target.Known() && !SameTarget(map.target, now, proven, why))
        return refuse("does not match what " + o.mapFile + " records of the drive it wrote" +
                      (map.target.name.empty() ? std::string() : " (" + map.target.name + ")") + ": " + why);
    const int64_t copied = map.Total(Area::Finished);
    if (copied == 0) return true;  // nothing on the target is the map's yet
    SampleCheck samples;
    if (vs::SysError e = CompareFinishedSamples(source, target, map, samples)) {
        Fail(o, Step::ReadVolume, e);
        return false;
    }
    if (samples.differsAt >= 0)
        return refuse("does not hold what " + o.mapFile + " says was copied onto it: bytes " +
                      std::to_string(samples.differsAt) + " to " + std::to_string(samples.differsAt + samples.differsBytes) +
                      " differ from the source's");
    if (!proven && samples.compared == 0)
        return refuse("cannot be told from another drive: " +
                      (map.target.Known() ? "the system tells nothing that names one drive alone (a serial number, a "
                                            "backing file)"
                                          : o.mapFile + " does not record the drive it wrote") +
                      ", and none of the " + SizeText(copied) + " it says were copied could be read on both drives to "
                      "compare");
    if (!map.target.Known())
        o.notes.push_back(o.mapFile + " does not say which drive it wrote (a GNU ddrescue map, or one from an earlier "
                                      "Sectorwise): " + name + " was taken for it as " + std::to_string(samples.compared) +
                          " samples of what the map calls copied read the same on it as on the source; the map "
                          "records " + name + " from now on");
    return true;
}

// A clone with a map: a rescue of the source straight onto its one target, whose bytes
// the map's states describe. Once the map is finished, what stays unreadable is zeroed on
// the target, which then holds what a straight clone writes.
void RescueToVolume(const std::string& drive, const std::string& target, const vs::Handle& volume,
                    const BadBlockPolicy& policy, ProgressProc onProgress, int blockBytes, PassControl* control,
                    const PassOptions& options, Outcome& o) {
    Outcome t;
    vs::Handle out;
    if (!OpenTarget(target, drive, volume, options.target, options.allowSystemDisk, t, out, true)) {
        Adopt(o, t);
        return;
    }
    if (!CheckRescueTargetFits(target, t.volumeBytes, drive, o.volumeBytes, o)) return;
    RescueMap map;
    bool resumed = false;
    if (!LoadMap(drive, target, volume, options, map, resumed, o)) return;
    const TargetTag now = TargetTagOf(out, target, t.volumeBytes);
    if (resumed && !HoldsWhatTheMapCopied(map, volume, out, target, now, o)) return;
    map.target = now;
    o.blocks = PassBlockCount(o.volumeBytes, blockBytes);
    const std::unique_ptr<ChunkSink> sink = VolumeSink(out);
    RescueIo io;
    io.source = &volume;
    io.sourceBytes = o.volumeBytes;
    io.image = &out;
    io.sink = sink.get();
    io.writeStep = Step::WriteVolume;
    io.flushStep = Step::FlushVolume;
    io.mapPath = options.mapFile;
    io.commandLine = options.commandLine;
    std::vector<ByteRange> held;
    PlanRescueOrder(volume, drive, options.usedOnly, blockBytes, control, io, held, o);
    RunRescue(io, map, blockBytes, policy, onProgress, control, o);
    if (o.result == PassResult::Completed) {
        constexpr int64_t kZeroPiece = 1 << 20;
        const unsigned sector = std::max(out.SectorSize(), 512u);
        AlignedBuffer zeros(static_cast<size_t>(kZeroPiece));
        for (const MapExtent& r : map.Extents()) {
            if (r.status != Area::BadSector) continue;
            for (int64_t at = r.pos; at < r.pos + r.size && o.result == PassResult::Completed;) {
                const size_t n = static_cast<size_t>(std::min<int64_t>(kZeroPiece, r.pos + r.size - at));
                size_t done = 0;
                if (vs::SysError e = sink->Write(zeros.data, at, n, sector, done)) {
                    Fail(o, Step::WriteVolume, e);
                    o.failedAt = at + static_cast<int64_t>(done);
                }
                at += static_cast<int64_t>(n);
            }
        }
    }
    if (vs::SysError e = vs::Flush(out)) Fail(o, Step::FlushVolume, e);
    if (vs::SysError e = out.Close()) Fail(o, Step::CloseVolume, e);
    o.map = map.Extents();
    TargetOutcome to;
    static_cast<Ending&>(to) = o;
    to.volume = target;
    to.bytesWritten = o.bytesWritten;
    o.targets = {to};
}

}  // namespace

Outcome CloneVolume(const std::string& drive, const std::vector<std::string>& targets, int retries,
                    ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control,
                    const PassOptions& options) {
    const auto start = Clock::now();
    Outcome o;
    vs::Handle volume;
    if (!CheckBlockSize(blockBytes, o)) return o;
    if (options.rescue) o.mapFile = options.mapFile;
    if (!CheckCloneTargets(targets.size(), options.rescue, o)) return o;
    if (options.rescue && options.usedOnly && !CheckUsedOnlyOptions(true, options.sha256, o)) return o;
    if (options.rescue) {
        if (CheckRescueOptions(options.sha256, options.verify, o) && CheckVolume(drive, o, &volume))
            RescueToVolume(drive, targets.front(), volume, CopyPolicy(readBad, retries), onProgress, blockBytes,
                           control, options, o);
        Finish(o, start);
        if (!o.targets.empty()) static_cast<Ending&>(o.targets[0]) = static_cast<const Ending&>(o);
        if (!o.targets.empty() && IsFinished(o)) NameDamagedAfterPass(targets.front(), Unread(o.map), o, control);
        return o;
    }
    if ((options.usedOnly && !CheckUsedOnlyOptions(false, options.sha256, o)) || !CheckVolume(drive, o, &volume))
        return o;
    WriteSource src;
    src.name = drive;
    src.handle = &volume;
    src.bytes = o.volumeBytes;
    src.isVolume = true;
    if (options.usedOnly) {
        // Only what the source's file systems use is written; the rest of each target
        // keeps what it held.
        UsedSpace used;
        if (vs::SysError e =
                FindUsedSpace(volume, o.volumeBytes, drive, !vs::MountPoints(drive).empty(), used, StopOn(control))) {
            Fail(o, Step::FindUsedSpace, e);
            return o;
        }
        if (used.stopped) {
            o.result = PassResult::Cancelled;
            Finish(o, start);
            return o;
        }
        src.held = used.held;
        o.heldBytes = used.heldBytes;
        o.notes.insert(o.notes.end(), used.areas.begin(), used.areas.end());
    }
    WriteVolumes(src, targets, retries, onProgress, blockBytes, readBad, control, options, start, o);
    // From a target that holds the copy: the source is not read again.
    for (const TargetOutcome& t : o.targets) {
        if (t.result != PassResult::Completed && t.result != PassResult::CompletedWithBadBlocks) continue;
        NameDamagedAfterPass(t.volume, o.badRanges, o, control);
        break;
    }
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

Outcome NameDamagedFiles(const std::string& path, const std::string& mapFile, const std::string& rangesFile,
                         PassControl* control) {
    const auto start = Clock::now();
    Outcome o;
    {
        vs::Handle h;
        vs::SysError e = vs::OpenVolumeForRead(path, h);
        if (!e) e = vs::SizeOf(h, o.volumeBytes);
        if (e) {
            Fail(o, Step::OpenVolume, e);
            return o;
        }
    }
    const std::string& from = mapFile.empty() ? rangesFile : mapFile;
    std::string text, why;
    if (vs::SysError e = vs::ReadTextFile(from, text)) {
        Fail(o, Step::ReadVolume, e);
        return o;
    }
    std::vector<ByteRange> unread;
    if (!mapFile.empty()) {
        RescueMap map;
        if (!ParseMap(text, o.volumeBytes, map, why)) {
            Fail(o, Step::ReadVolume, vs::Condition(vs::SysError::Cause::Other, mapFile + " cannot be used: " + why));
            return o;
        }
        o.map = map.Extents();
        unread = Unread(o.map);
        for (const MapExtent& e : o.map)
            if (e.status == Area::BadSector) o.badRanges.push_back({e.pos, e.size});
        if (RangesBytes(unread) > RangesBytes(o.badRanges))
            o.notes.push_back(SizeText(RangesBytes(unread) - RangesBytes(o.badRanges)) + " the map has not read yet " +
                              "are not named; the structures there are taken as unknown");
    } else {
        std::istringstream lines(text);
        std::string line;
        int number = 0;
        while (std::getline(lines, line)) {
            ++number;
            const size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;  // blank lines and comments
            std::istringstream in(line);
            std::string a, b, rest;
            int64_t offset = -1, length = -1;
            const auto parse = [](const std::string& t, int64_t& v) {
                const bool hex = t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0;
                const char* first = t.data() + (hex ? 2 : 0);
                const auto [p, ec] = std::from_chars(first, t.data() + t.size(), v, hex ? 16 : 10);
                return ec == std::errc() && p == t.data() + t.size() && p != first && v >= 0;
            };
            if (!(in >> a >> b) || (in >> rest) || !parse(a, offset) || !parse(b, length) || length == 0 ||
                offset > o.volumeBytes || length > o.volumeBytes - offset ||
                (!o.badRanges.empty() && offset < o.badRanges.back().offset + o.badRanges.back().length)) {
                Fail(o, Step::ReadVolume,
                     vs::Condition(vs::SysError::Cause::Other,
                                   rangesFile + " line " + std::to_string(number) +
                                       ": not an \"OFFSET LENGTH\" range within " + path +
                                       ", after the one before it"));
                return o;
            }
            o.badRanges.push_back({offset, length});
        }
        unread = o.badRanges;
    }
    if (o.badRanges.empty()) o.notes.push_back(from + " has no bad ranges");
    if (!UsedSpaceAvailable(&why)) {
        Fail(o, Step::ReadVolume, vs::Condition(vs::SysError::Cause::Other, "the files cannot be named here: " + why));
        return o;
    }
    // Here naming is the whole job: where it could not read, it failed; stopped, it was
    // cancelled.
    bool stopped = false;
    if (vs::SysError e = NameDamaged(path, unread, o, StopOn(control), stopped))
        Fail(o, Step::ReadVolume, e);
    else if (stopped)
        o.result = PassResult::Cancelled;
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

Outcome ScanVolume(const std::string& drive, ProgressProc onProgress, int blockBytes, PassControl* control,
                   const PassOptions& options) {
    const auto start = Clock::now();
    Outcome o;
    vs::Handle volume;
    const bool sha256 = options.sha256;
    if (!CheckBlockSize(blockBytes, o) || !CheckVolume(drive, o, &volume)) return o;
    if (sha256 && !CheckSha256(Step::Start, o)) return o;
    o.blocks = PassBlockCount(o.volumeBytes, blockBytes);
    BadBlockPolicy policy;
    policy.kind = BadBlockPolicy::Kind::Scan;
    if (options.rescue) {
        o.mapFile = options.mapFile;
        RescueMap map;
        bool resumed = false;
        if (CheckRescueOptions(sha256, false, o) && LoadMap(drive, std::string(), volume, options, map, resumed, o)) {
            RescueIo io;
            io.source = &volume;
            io.sourceBytes = o.volumeBytes;
            io.mapPath = options.mapFile;
            io.commandLine = options.commandLine;
            RunRescue(io, map, blockBytes, policy, onProgress, control, o);
            o.map = map.Extents();
        }
        Finish(o, start);
        volume.Close();
        if (IsFinished(o)) NameDamagedAfterPass(drive, Unread(o.map), o, control);
        return o;
    }
    PassChecksums sums;
    sums.xxh = sums.sha = sha256;
    PassIo io;
    io.source = &volume;
    io.sourceBytes = o.volumeBytes;
    io.sums = sha256 ? &sums : nullptr;
    RunPass(io, blockBytes, policy, onProgress, control, o);
    Finish(o, start);
    // Checksums of a volume read whole; unreadable stretches leave none.
    if (sha256 && o.result == PassResult::Completed) TakeChecksums(o, sums);
    volume.Close();
    if (IsFinished(o)) NameDamagedAfterPass(drive, o.badRanges, o, control);
    return o;
}

namespace {

// Runs a job's pass with its block size turned from KiB into bytes (the field keeps the
// byte value), keeps the outcome, then gives the done report. A pass that cannot even
// get its buffers still ends with an outcome and a done report.
template <class Job, class Pass>
void RunJob(Job& job, Pass&& pass) {
    job.BlockSize = job.BlockSize << 10;
    try {
        job.Result = pass();
    } catch (const std::exception& ex) {
        job.Result = Outcome{};
        Fail(job.Result, Step::AllocateBuffers, vs::Condition(vs::SysError::Cause::Other, ex.what()));
    }
    if (job.OnDone) job.OnDone();
}

}  // namespace

// Each job stops its pass and waits for its thread while its fields still exist.
TCreateImage::~TCreateImage() {
    Cancel();
    WaitFor();
}
TWriteImage::~TWriteImage() {
    Cancel();
    WaitFor();
}
TAnalyzeDrive::~TAnalyzeDrive() {
    Cancel();
    WaitFor();
}
TVerifyImage::~TVerifyImage() {
    Cancel();
    WaitFor();
}
TCloneDrive::~TCloneDrive() {
    Cancel();
    WaitFor();
}

void TCreateImage::Execute() {
    RunJob(*this, [&] {
        return CopyVolumeToImage(Drive, ImageFile, Retries, OnProgress, BlockSize, ReadBadSectors, &Control, Options);
    });
}

void TWriteImage::Execute() {
    RunJob(*this, [&] {
        std::vector<std::string> drives = {Drive};
        drives.insert(drives.end(), MoreDrives.begin(), MoreDrives.end());
        return CopyImageToVolumes(drives, ImageFile, Retries, OnProgress, BlockSize, ReadBadSectors, &Control, Options);
    });
}

void TCloneDrive::Execute() {
    RunJob(*this, [&] {
        return CloneVolume(Drive, Targets, Retries, OnProgress, BlockSize, ReadBadSectors, &Control, Options);
    });
}

void TAnalyzeDrive::Execute() {
    RunJob(*this, [&] { return ScanVolume(Drive, OnProgress, BlockSize, &Control, Options); });
}

void TVerifyImage::Execute() {
    RunJob(*this, [&] {
        return Drive.empty() ? CheckImageSidecar(ImageFile, OnProgress, BlockSize, &Control)
                             : CompareImage(ImageFile, Drive, OnProgress, BlockSize, &Control);
    });
}

}  // namespace sw
