/*
 * Turns a request to create, restore, scan, verify or clone into a checked plan, and the outcome
 * of the pass into text for the user. Prepare, or PrepareRestore and PrepareClone where there may
 * be several targets, fills a Plan from the settings and runs the start checks; the first check
 * that refuses ends the preparation and leaves its reason in the verdict. RestoreQuestion and
 * StopQuestion word a plan for the user, and a Configure overload copies it into the job that runs
 * it, so a plan has to be prepared before it is configured. After the pass, Describe, TargetLines,
 * MapOf and the two save functions work from the Outcome. Nothing is kept between calls: what one
 * stage knows reaches the next through the Plan or the Outcome.
 */
#include "Operation.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>

#include "ImageFormat.h"
#include "NameText.h"
#include "StartChecks.h"
#include "UsedSpace.h"

namespace sw {

// The title also opens the headlines in DescribeResult ("Drive Scan failed") and the question in
// StopQuestion, so a change of wording here shows in those sentences too.
const char* KindTitle(Kind kind) {
    switch (kind) {
        case Kind::Create: return "Create an Image";
        case Kind::Restore: return "Restore from an Image";
        case Kind::Scan: return "Drive Scan";
        case Kind::Verify: return "Verify an Image";
        case Kind::Clone: return "Clone a Drive";
    }
    return "";
}

// The lower-case word for a kind; AddLeftBehind puts it into the middle of a sentence, as in "the
// same clone with it goes on from there".
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Create: return "create";
        case Kind::Restore: return "restore";
        case Kind::Scan: return "scan";
        case Kind::Verify: return "verify";
        case Kind::Clone: return "clone";
    }
    return "";
}

bool CanCopyUsedSpace(std::string* why) { return UsedSpaceAvailable(why); }

// Holds for the two kinds that overwrite a volume. Start falls back on it where the settings leave
// the read-back open, and a rescue then turns it off.
bool VerifyByDefault(Kind kind) { return kind == Kind::Restore || kind == Kind::Clone; }

namespace {

std::string SpeedText(int kib) { return std::to_string(kib) + " (" + std::to_string(kib * 1024) + " kb\\s)"; }

// The target as the drive list describes it: "loop device, /tmp/disk.img".
std::string TargetLine(const std::string& drive) {
    vs::DriveInfo d;
    // A drive that cannot be described gives an empty text, which the callers test for before they
    // add a line for it.
    if (!vs::DescribeDrive(drive, d)) return {};
    std::string text = drive + ": " + (d.kind.empty() ? vs::DriveTypeName(d.type) : d.kind);
    if (!d.description.empty()) text += ", " + d.description;
    if (!d.systemUses.empty()) text += "; on the system disk";
    return text;
}

}  // namespace

namespace {

// What a restore does to one target: "Everything on /dev/sdb will be overwritten.", with
// the target as the drive list describes it first.
std::string TargetPart(const Plan& p) {
    const std::string drive = VisibleText(p.drive);
    std::string text;
    const std::string target = VisibleText(TargetLine(p.drive));
    if (!target.empty()) text += target + "\n";
    // A negative length means that the image's format does not record one, so the question can
    // give only an upper bound: the volume's size.
    if (p.imageBytes < 0) {
        text += "Up to " + SizeText(p.volumeBytes) + " of " + drive + " will be overwritten, as far as the image "
                "reaches; should it hold data beyond " + drive + "'s end, the restore stops there and fails.";
    } else if (p.imageBytes < p.volumeBytes) {
        // A 3 GiB image on an 8 GiB volume reads "The first 3 GiB ... the remaining 5 GiB keep
        // their contents"; an image of exactly the volume's size goes to the branch below.
        text += "The first " + SizeText(p.imageBytes) + " of " + drive + " will be overwritten; the remaining " +
                SizeText(p.volumeBytes - p.imageBytes) + " keep their contents.";
    } else {
        text += "Everything on " + drive + " will be overwritten.";
        // For a clone, PrepareClone has put the source's size into imageBytes, so the same
        // comparison serves both kinds and only the subject of the sentence changes.
        if (p.imageBytes > p.volumeBytes)
            text += std::string(p.kind == Kind::Clone ? " The source" : " The image") + " is larger than " + drive +
                    ": its first " + SizeText(p.volumeBytes) +
                    " are written, and nothing is written if the rest holds data.";
    }
    return text;
}

}  // namespace

// Words the confirmation from the plan alone, in four shapes: a clone or a restore, each with one
// target or with several. For a clone, p is the source and p.targets holds all the targets; for a
// restore, p itself is the first target and p.moreTargets holds the others.
std::string RestoreQuestion(const Plan& p) {
    // The question's own line breaks separate its parts: a name is shown with its control
    // characters visible, so that none can break a line or pose as one.
    if (p.kind == Kind::Clone) {
        std::string text = "Clone " + VisibleText(p.drive) + " (" + SizeText(p.volumeBytes) + ") onto ";
        if (p.targets.size() == 1) {
            const Plan& t = p.targets.front();
            text += VisibleText(t.drive) + " (" + SizeText(t.volumeBytes) + ")?";
            const std::string target = VisibleText(TargetLine(t.drive));
            const std::string part = TargetPart(t);
            // TargetPart begins with this same target line and a line break, so the first
            // target.size() + 1 characters are cut off to avoid showing it twice. A change to how
            // TargetPart begins has to be made here and in the single restore below as well.
            if (!target.empty()) return text + "\n" + target + "\n\n" + part.substr(target.size() + 1);
            return text + "\n\n" + part;
        }
        text += std::to_string(p.targets.size()) + " drives at once?";
        for (const Plan& t : p.targets)
            text += "\n\n" + VisibleText(t.drive) + " (" + SizeText(t.volumeBytes) + "):\n" + TargetPart(t);
        return text;
    }
    const std::string image = VisibleText(p.image);
    // Where the length is unknown, the kind of image takes the place of the size, as in "gzip,
    // length not recorded".
    const std::string size = p.imageBytes >= 0 ? SizeText(p.imageBytes) : p.imageKind + ", length not recorded";
    if (p.moreTargets.empty()) {
        const std::string target = VisibleText(TargetLine(p.drive));
        std::string text = "Restore the image " + image + " (" + size + ") onto " + VisibleText(p.drive) + " (" +
                           SizeText(p.volumeBytes) + ")?";
        const std::string part = TargetPart(p);
        // The target's line stays beside the question, the rest after a blank line.
        if (!target.empty()) return text + "\n" + target + "\n\n" + part.substr(target.size() + 1);
        return text + "\n\n" + part;
    }
    std::string text = "Restore the image " + image + " (" + size + ") onto " +
                       std::to_string(p.moreTargets.size() + 1) + " drives at once?";
    // The plan itself is the first target, which is why the count above adds one to moreTargets.
    std::vector<const Plan*> all = {&p};
    for (const Plan& q : p.moreTargets) all.push_back(&q);
    for (const Plan* q : all)
        text += "\n\n" + VisibleText(q->drive) + " (" + SizeText(q->volumeBytes) + "):\n" + TargetPart(*q);
    return text;
}

// Prepares the first drive as the main plan and checks each further drive as a full restore of its
// own, then against the targets accepted before it. An empty list is prepared with an empty drive
// name, and a refusal of the first drive skips the loop.
Prepared PrepareRestore(const std::vector<std::string>& drives, const std::string& image, const Settings& settings) {
    Prepared p = Prepare(Kind::Restore, drives.empty() ? std::string() : drives.front(), image, settings);
    for (size_t i = 1; i < drives.size() && p.Startable(); ++i) {
        Prepared q = Prepare(Kind::Restore, drives[i], image, settings);
        // The refused drive's own preparation is returned whole, so the verdict and the plan the
        // caller gets are about the drive that caused the refusal.
        if (!q.Startable()) return q;
        // Gathered anew for each drive: the pointers lead into p.plan.moreTargets, and the
        // push_back below may move its elements.
        std::vector<const Plan*> before = {&p.plan};
        for (const Plan& m : p.plan.moreTargets) before.push_back(&m);
        for (const Plan* b : before)
            if (!CheckTargetsApart(drives[i], q.plan.target, q.plan.drive, b->drive, b->target, b->drive, p.verdict))
                return p;
        // Only the plan is taken over. The pass size in p stays that of the first target, and each
        // further plan keeps its own.
        p.plan.moreTargets.push_back(std::move(q.plan));
    }
    return p;
}

// Prepares the source as a clone without an image name, then builds one small plan for each
// target. Targets are checked in the order given, and the first refusal returns with the reason in
// p.verdict; targets accepted before it are still in the plan, so the verdict has to be asked
// before the plan is used.
Prepared PrepareClone(const std::string& drive, const std::vector<std::string>& targets, const Settings& settings) {
    Prepared p = Prepare(Kind::Clone, drive, {}, settings);
    Outcome& v = p.verdict;
    if (!p.Startable()) return p;
    if (!CheckCloneTargets(targets.size(), settings.rescue, v)) return p;
    // The source as it is open, so that a target that is the source is told as such.
    vs::Handle source;
    if (Outcome opened; !CheckVolume(drive, opened, &source)) {
        v = opened;
        return p;
    }
    for (const std::string& drive2 : targets) {
        // A target's plan holds just what RestoreQuestion, the checks between targets and
        // Configure need. Its image is the source drive and its imageBytes the source's size, so
        // that TargetPart can describe a clone as it does a restore.
        Plan t;
        t.kind = Kind::Clone;
        t.drive = drive2;
        t.image = drive;
        t.imageBytes = p.plan.volumeBytes;
        Outcome q;
        // The checks hold for what was opened, and that is what the job may write.
        vs::Handle target;
        if (!CheckVolume(drive2, q, &target) || !CheckTarget(drive2, drive, q, &target, &source, true) ||
            !CheckNotSystem(drive2, settings.allowSystemDisk, q, &target) ||
            (settings.rescue && !CheckMapIsItsOwnFile(settings.mapFile, drive, drive2, q))) {
            // Only the refusal is copied over. The verdict's other fields, such as volumeBytes, go
            // on describing the source, while q's belong to this target.
            v.result = q.result;
            v.rule = q.rule;
            v.step = q.step;
            v.error = q.error;
            return p;
        }
        t.volumeBytes = q.volumeBytes;
        // Taken from the handle that passed the checks and not from the name alone, since a name
        // may stand for another device by the time the job opens it.
        t.target = vs::IdentityOf(target, drive2);
        if (settings.rescue && !CheckRescueTargetFits(drive2, t.volumeBytes, drive, p.plan.volumeBytes, v)) return p;
        // Compares with the targets accepted so far, so a drive listed twice is compared with
        // itself at its second appearance: with three targets, the third is held against the first
        // and the second.
        for (const Plan& b : p.plan.targets)
            if (!CheckTargetsApart(drive2, t.target, t.drive, b.drive, b.target, b.drive, v)) return p;
        p.plan.targets.push_back(std::move(t));
    }
    return p;
}

namespace {

// Fills in everything that follows from the kind and the settings without opening anything. No
// check has run yet: a block size out of range passes through here and is refused in Prepare.
Prepared Start(Kind kind, const std::string& drive, const std::string& image, const Settings& settings) {
    Prepared p;
    p.plan.kind = kind;
    p.plan.drive = drive;
    // A scan makes no image, so a name given with it is dropped here and reaches neither the plan
    // nor the verdict.
    p.plan.image = kind == Kind::Scan ? std::string() : image;
    p.plan.settings = settings;
    // A restore and a verify use a fixed block size and ignore the one in the settings; the other
    // kinds take the user's.
    p.plan.blockKiB = kind == Kind::Restore || kind == Kind::Verify ? kRestoreBlockKiB : settings.blockKiB;
    p.plan.blockBytes = int64_t{p.plan.blockKiB} * 1024;
    p.plan.speedText = SpeedText(p.plan.blockKiB);
    p.plan.imageKind = p.plan.image.empty() ? std::string() : CodecName(CodecOf(p.plan.image));
    PassOptions& o = p.plan.options;
    // A verify does not take over the checksum setting.
    o.sha256 = settings.sha256 && kind != Kind::Verify;
    // A rescue reads a failing volume once: no read-back unless asked, which it refuses.
    o.verify = (kind == Kind::Create || kind == Kind::Restore || kind == Kind::Clone) &&
               settings.verify.value_or(VerifyByDefault(kind) && !settings.rescue);
    o.sparse = settings.sparse;
    // Applies where a volume is the source. A restore drops the setting here.
    o.usedOnly = settings.usedOnly && (kind == Kind::Create || kind == Kind::Clone);
    p.verdict.image = p.plan.image;
    p.verdict.blockBytes = p.plan.blockBytes;
    // A verify counts as asked for although options.verify is false for it: that option stands for
    // the read-back after writing, and here the comparison is the pass itself.
    p.verdict.verifyAsked = o.verify || kind == Kind::Verify;
    return p;
}

// Sets both figures together, so that the number of blocks always belongs to the number of bytes.
// The block size must be set before, which Start does.
void Size(Plan& plan, int64_t passBytes) {
    plan.passBytes = passBytes;
    plan.passBlocks = PassBlockCount(passBytes, plan.blockBytes);
}

// An image to read: it opens, is not empty, and its length in bytes of data is known
// (-1 for a compressed kind that does not record it). A compressed image's header is
// read for it, no more.
bool ImageLength(const std::string& image, Outcome& v, int64_t& length) {
    vs::Handle opened;
    if (!CheckRestoreImage(image, v, opened, length)) return false;
    const Codec codec = CodecOf(image);
    // For a raw image the length CheckRestoreImage gave is already the length of the data.
    if (codec == Codec::Raw) return true;
    std::unique_ptr<ImageStream> stream;
    if (vs::SysError e = OpenImageStream(opened, codec, image, stream)) {
        Fail(v, Step::ReadImage, e);
        return false;
    }
    // Replaces the length from the check above, because a compressed file's own size says nothing
    // about the data in it. It may be -1, and callers have to be ready for that.
    length = stream->Length();
    return true;
}

}  // namespace

// Checks the drive alone, with default settings and no image. volumeBytes is taken over only when
// the check passes; otherwise the verdict says why not.
Prepared CheckDrive(Kind kind, const std::string& drive) {
    Prepared p = Start(kind, drive, {}, Settings{});
    if (CheckVolume(drive, p.verdict)) p.plan.volumeBytes = p.verdict.volumeBytes;
    return p;
}

// Runs the checks for one drive and one image, from those that look at the settings alone to those
// that open the volume. Each failing check has filled the verdict when the function returns, so
// callers ask Startable() and not whether the plan looks complete. For a clone this covers the
// source alone; PrepareClone adds the targets.
Prepared Prepare(Kind kind, const std::string& drive, const std::string& image, const Settings& settings) {
    Prepared p = Start(kind, drive, image, settings);
    Plan& plan = p.plan;
    Outcome& v = p.verdict;
    // Tests the plan's size and not the setting, so a value out of range in the settings does not
    // stop a restore or a verify, which use their fixed size.
    if (plan.blockKiB < kMinBlockKiB || plan.blockKiB > kMaxBlockKiB) {
        Refuse(v, Rule::BlockSize, Step::Start,
               vs::Condition(vs::SysError::Cause::Other, "the block size must be " + std::to_string(kMinBlockKiB) +
                                                             " to " + std::to_string(kMaxBlockKiB) + " KiB"));
        return p;
    }
    if (settings.retries < kMinRetries || settings.retries > kMaxRetries) {
        Refuse(v, Rule::Retries, Step::Start,
               vs::Condition(vs::SysError::Cause::Other, "the reads of a failing block must be " +
                                                             std::to_string(kMinRetries) + " to " +
                                                             std::to_string(kMaxRetries)));
        return p;
    }
    switch (kind) {
        case Kind::Create:
        case Kind::Scan:
        case Kind::Clone:
            // A rescue reads a failing volume once, out of order: no checksum stage and no
            // read-back (which would read the failing volume again).
            if (settings.rescue && !CheckRescueOptions(plan.options.sha256, plan.options.verify, v)) return p;
            if (plan.options.usedOnly &&
                !CheckUsedOnlyOptions(settings.rescue, plan.options.sha256, v))
                return p;
            plan.options.rescue = settings.rescue;
            plan.options.mapFile = settings.rescue ? settings.mapFile : std::string();
            plan.options.commandLine = settings.commandLine;
            // A map file that is already there makes this a resumed rescue. It must be settled
            // before the image checks, because a resumed create skips the check for a new image:
            // its image is expected to exist.
            plan.resumes = !plan.options.mapFile.empty() && vs::PathExists(plan.options.mapFile);
            if (kind == Kind::Create) {
                // A rescue has its own rule for which images it can write, and the ordinary check
                // of the kind covers the rest. Both come before the volume is opened, so a wrong
                // name is told without touching the drive.
                if (settings.rescue ? !CheckRescueImage(image, v) : !CheckImageKind(image, plan.options.sha256, true, v))
                    return p;
                // A rescue that resumes writes into the image its map describes.
                if (!plan.resumes && !CheckNewImage(drive, image, v, plan.options.sha256)) return p;
            }
            if (!CheckVolume(drive, v)) return p;
            plan.volumeBytes = v.volumeBytes;
            // Comes after CheckVolume because the map is checked against the volume's size. The
            // image name is passed only for a create, since a scan and a clone have none.
            if (settings.rescue) {
                RescueMap map;
                if (!CheckMapFile(plan.options.mapFile, drive, kind == Kind::Create ? image : std::string(),
                                  plan.volumeBytes, map, plan.resumes, v))
                    return p;
            }
            Size(plan, plan.volumeBytes);
            break;
        case Kind::Restore: {
            // The image is checked and measured first; a restore whose image cannot be read is
            // refused before the target is opened.
            if (!CheckImageKind(image, plan.options.sha256, false, v) || !ImageLength(image, v, plan.imageBytes))
                return p;
            // The checks hold for what was opened, and that is what the job may write.
            vs::Handle target;
            if (!CheckVolume(drive, v, &target) || !CheckTarget(drive, image, v, &target) ||
                !CheckNotSystem(drive, settings.allowSystemDisk, v, &target))
                return p;
            plan.target = vs::IdentityOf(target, drive);
            plan.volumeBytes = v.volumeBytes;
            // The pass ends at the shorter of the two: an 8 GiB image on a 4 GiB volume is planned
            // as 4 GiB. With an unknown length the volume's size stands in as the upper bound, so
            // such a pass may end before its planned block count.
            Size(plan, plan.imageBytes >= 0 ? std::min(plan.imageBytes, plan.volumeBytes) : plan.volumeBytes);
            break;
        }
        case Kind::Verify: {
            if (!CheckImageKind(image, false, false, v) || !ImageLength(image, v, plan.imageBytes)) return p;
            // Without a drive the image is checked against its checksum file, and no volume is
            // opened. With one, it is compared with the volume.
            if (drive.empty()) {
                if (!CheckSidecarExists(image, v)) return p;
                // Takes the larger of the data length and the file's size, for either may be the
                // greater. For a gzip image the length is -1, so the size of the file decides.
                Size(plan, std::max<int64_t>(plan.imageBytes, ImageFileSize(image)));
                break;
            }
            if (!CheckVolume(drive, v)) return p;
            plan.volumeBytes = v.volumeBytes;
            Size(plan, plan.imageBytes >= 0 ? plan.imageBytes : plan.volumeBytes);
            break;
        }
    }
    // Reached only when all checks have passed; a refused preparation returns earlier and leaves
    // the verdict without a block count.
    v.blocks = plan.passBlocks;
    return p;
}

// Copies a plan into a job that makes an image. The overloads for the other jobs follow the same
// pattern; a setting that a job should obey has to be added to its overload, or it stays in the
// plan without effect.
void Configure(TCreateImage& job, const Plan& plan) {
    job.Drive = plan.drive;
    job.ImageFile = plan.image;
    job.ReadBadSectors = plan.settings.readBadSectors;
    job.Retries = plan.settings.retries;
    job.BlockSize = plan.blockKiB;
    job.Options = plan.options;
}

void Configure(TWriteImage& job, const Plan& plan) {
    job.Drive = plan.drive;
    job.ImageFile = plan.image;
    job.ReadBadSectors = plan.settings.readBadSectors;
    job.Retries = plan.settings.retries;
    job.BlockSize = plan.blockKiB;
    job.Options = plan.options;
    // These two are not part of the options that Prepare fills, so they are set after the
    // assignment above, which would otherwise overwrite them.
    job.Options.allowSystemDisk = plan.settings.allowSystemDisk;
    job.Options.target = plan.target;
    // Both lists are emptied first, so a job configured a second time does not keep old targets.
    // They are filled side by side: MoreDrives[i] and Options.moreTargets[i] describe the same
    // drive.
    job.MoreDrives.clear();
    job.Options.moreTargets.clear();
    for (const Plan& more : plan.moreTargets) {
        job.MoreDrives.push_back(more.drive);
        job.Options.moreTargets.push_back(more.target);
    }
}

// A scan is given neither retries nor a choice about bad sectors, just the drive, the block size
// and the options.
void Configure(TAnalyzeDrive& job, const Plan& plan) {
    job.Drive = plan.drive;
    job.BlockSize = plan.blockKiB;
    job.Options = plan.options;
}

void Configure(TCloneDrive& job, const Plan& plan) {
    job.Drive = plan.drive;
    job.ReadBadSectors = plan.settings.readBadSectors;
    job.Retries = plan.settings.retries;
    job.BlockSize = plan.blockKiB;
    job.Options = plan.options;
    job.Options.allowSystemDisk = plan.settings.allowSystemDisk;
    job.Targets.clear();
    job.Options.moreTargets.clear();
    // Names and identities are split differently here. Targets holds all the names, while the
    // first identity goes to Options.target and the others to moreTargets, so from the second on
    // Targets[i] belongs to moreTargets[i - 1].
    for (size_t i = 0; i < plan.targets.size(); ++i) {
        job.Targets.push_back(plan.targets[i].drive);
        if (i == 0)
            job.Options.target = plan.targets[i].target;
        else
            job.Options.moreTargets.push_back(plan.targets[i].target);
    }
}

// The plan's options are not copied for a verify; whether it compares with a drive or with the
// checksum file shows in Drive being empty or not.
void Configure(TVerifyImage& job, const Plan& plan) {
    job.Drive = plan.drive;
    job.ImageFile = plan.image;
    job.BlockSize = plan.blockKiB;
}

// Groups the damaged pieces by what they hit and returns lines ready to show, or none where
// nothing is known. Several pieces of one file become one line with a list of ranges. The limit
// shown applies to the named items; the totals for free and unknown space are given regardless.
std::vector<std::string> DamagedLines(const std::vector<DamagedPiece>& damaged, size_t shown) {
    using K = DamagedPiece::Kind;
    struct Item {
        K kind;
        std::string name;
        std::string ranges;
    };
    std::vector<Item> items;  // files, then directories, then structures, each in order of first hit
    int64_t free = 0, unknown = 0;
    for (const K kind : {K::File, K::Directory, K::Metadata}) {
        // Made new for each kind, so a file and a directory with the same name stay two items. It
        // finds a name's item without searching the list for each piece.
        std::map<std::string, size_t> index;  // a name's item; a dying disk may give thousands of pieces
        for (const DamagedPiece& p : damaged) {
            if (p.kind != kind) continue;
            const std::string name = (p.area.empty() ? "" : p.area + ": ") + p.path;
            // The index offered is the one a new item would get. If the name is already there, the
            // stored index stays and nothing is added: with two items in the list, a new name gets
            // 2 and is pushed to that place.
            const auto [at, added] = index.try_emplace(name, items.size());
            if (added) items.push_back({kind, name, {}});
            Item& it = items[at->second];
            // A piece without a position in its file, told by a negative offset, adds no range; if
            // all of an item's pieces are like that, its line shows the name alone.
            if (p.fileOffset >= 0) it.ranges += (it.ranges.empty() ? "" : ", ") + RangeText({p.fileOffset, p.length});
        }
    }
    for (const DamagedPiece& p : damaged) {
        if (p.kind == K::Free) free += p.length;
        if (p.kind == K::Unknown) unknown += p.length;
    }
    std::vector<std::string> lines;
    if (items.empty() && free == 0 && unknown == 0) return lines;
    lines.push_back("What the unreadable ranges hit:");
    for (size_t i = 0; i < items.size() && i < shown; ++i) {
        const Item& it = items[i];
        const char* what = it.kind == K::File ? "file " : it.kind == K::Directory ? "directory " : "";
        lines.push_back("  " + std::string(what) + it.name + (it.ranges.empty() ? "" : ": " + it.ranges + " of it"));
    }
    // With 12 items and a limit of 10 this says "and 2 more".
    if (items.size() > shown) lines.push_back("  and " + std::to_string(items.size() - shown) + " more");
    if (free > 0) lines.push_back("  free space: " + SizeText(free));
    if (unknown > 0) lines.push_back("  not in a file system read here: " + SizeText(unknown));
    return lines;
}

// A blank line sets the headline apart from the first line, and single breaks separate the rest.
// Without lines, the headline stands alone with nothing after it.
std::string Description::Text() const {
    std::string text = headline;
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "\n\n" : "\n") + lines[i];
    return text;
}

namespace {

// Lists at most five ranges and counts the rest: eight ranges give five lines and "and 3 more".
// What the ranges hit is told after them, and only if there are unreadable ranges at all.
void AddRanges(Description& d, const Outcome& o) {
    if (o.badRanges.empty()) return;
    d.lines.push_back("First unreadable ranges:");
    const size_t shown = std::min<size_t>(o.badRanges.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
        const ByteRange& r = o.badRanges[i];
        d.lines.push_back("  " + RangeText(r));
    }
    if (o.badRanges.size() > shown) d.lines.push_back("  and " + std::to_string(o.badRanges.size() - shown) + " more");
    if (!o.damaged.empty()) {
        const std::vector<std::string> hit = DamagedLines(o.damaged);
        d.lines.insert(d.lines.end(), hit.begin(), hit.end());
    }
}

std::string Ratio(int64_t data, int64_t stored) {
    char buf[32];
    // 10 GiB of data stored in 4 GiB gives "2.50". A stored size of zero gives "0.00" where a
    // division would have no meaning.
    std::snprintf(buf, sizeof buf, "%.2f", stored > 0 ? static_cast<double>(data) / static_cast<double>(stored) : 0.0);
    return buf;
}

// "31 %": a share of a whole, to one decimal below 10 %.
std::string Percent(int64_t part, int64_t whole) {
    // The extra decimal keeps small shares apart: 1 of 20 gives "5.0 %", 3 of 4 gives "75 %". A
    // whole of zero counts as 0 %.
    const double p = whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, p < 10 ? "%.1f %%" : "%.0f %%", p);
    return buf;
}

void AddDiffering(Description& d, const Outcome& o) {
    if (o.differingRanges.empty()) return;
    d.lines.push_back("First differing ranges:");
    const size_t shown = std::min<size_t>(o.differingRanges.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
        const ByteRange& r = o.differingRanges[i];
        d.lines.push_back("  " + RangeText(r));
    }
    if (o.differingRanges.size() > shown)
        d.lines.push_back("  and " + std::to_string(o.differingRanges.size() - shown) + " more");
}

// The figures of a finished pass: the image it made, its checksums, its read-back.
void AddFigures(Description& d, Kind kind, const Outcome& o) {
    if (kind == Kind::Create && o.imageBytes >= 0) {
        const Codec codec = CodecOf(o.image);
        std::string line = "Image: " + o.image + ", " + SizeText(o.imageBytes);
        // The stored size is shown for a compressed image that has one; otherwise the allocated
        // size is shown if it is below the length, which is what holes in a sparse file lead to. A
        // fully allocated image gets neither addition.
        if (codec != Codec::Raw && o.storedBytes >= 0)
            line += " of data in " + SizeText(o.storedBytes) + " (" + CodecName(codec) + ", ratio " +
                    Ratio(o.imageBytes, o.storedBytes) + ")";
        else if (o.allocatedBytes >= 0 && o.allocatedBytes < o.imageBytes)
            line += ", of which " + SizeText(o.allocatedBytes) + " allocated (sparse)";
        d.lines.push_back(line);
    }
    // A negative heldBytes means that the pass was not limited to used space, while zero is a real
    // figure and is shown. A volume size is needed as well, since the share is worked out from it.
    if (kind == Kind::Create && o.heldBytes >= 0 && o.volumeBytes > 0)
        d.lines.push_back("Used space: " + SizeText(o.heldBytes) + " of " + SizeText(o.volumeBytes) + " copied (" +
                          Percent(o.heldBytes, o.volumeBytes) + "); the free space is zeros in the image" +
                          (o.heldRecord.empty() ? std::string() : ", as its record " + o.heldRecord + " says"));
    if ((kind == Kind::Restore || kind == Kind::Clone) && o.heldBytes >= 0)
        d.lines.push_back("Used space: " + SizeText(o.heldBytes) + " written" +
                          (o.heldRecord.empty() ? std::string() : ", as the record " + o.heldRecord + " lists") +
                          "; the rest of the target keeps what it held");
    if (!o.xxh128.empty()) d.lines.push_back("XXH3-128: " + o.xxh128);
    if (!o.sha256.empty()) d.lines.push_back("SHA-256: " + o.sha256);
    if (!o.sidecar.empty() && kind == Kind::Create) d.lines.push_back("Checksum file: " + o.sidecar);
    if (kind == Kind::Clone && !o.map.empty() && IsFinished(o))
        d.lines.push_back("A rescue reads the source once: the target was not read back.");
    if (kind == Kind::Create && !o.map.empty() && IsFinished(o))
        d.lines.push_back("A rescue reads the volume once: the image was not read back and has no checksum "
                          "(sha256sum gives one).");
    // Only the kinds that write and then read back get a line here. A verify's success is worded
    // in DescribeResult, because there the comparison is the whole result.
    if (o.verified) {
        switch (kind) {
            case Kind::Create: d.lines.push_back("Verified: the image read back equal to what was written."); break;
            case Kind::Restore: d.lines.push_back("Verified: the volume read back equal to the image."); break;
            case Kind::Clone:
                d.lines.push_back(o.targets.size() > 1 ? "Verified: every target read back equal to the source."
                                                       : "Verified: the target read back equal to the source.");
                break;
            default: break;
        }
    }
}

// How far bytes written in order through ranges reach: how many of the ranges they
// touch, and the end of the last byte written.
struct Reach {
    int64_t ranges = 0;
    int64_t end = 0;
};

// Spends the byte count on the ranges in list order, so the list must be in the order of writing.
// With ranges of 100 bytes at 0, 50 at 500 and 100 at 900, 120 bytes fill the first and 20 of the
// second: two ranges, end 520. Exactly 100 bytes touch one range and end at 100. Zero bytes give
// zero for both.
Reach ReachThrough(const std::vector<ByteRange>& ranges, int64_t bytes) {
    Reach r;
    for (const ByteRange& range : ranges) {
        if (bytes <= 0) break;
        const int64_t took = std::min(range.length, bytes);
        ++r.ranges;
        r.end = range.offset + took;
        bytes -= took;
    }
    return r;
}

// Adds an "s" for any number but one, so "0 ranges", "1 range", "2 ranges"; it suits only words
// with a regular plural.
std::string Counted(int64_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// What a restore or clone of the used space did to its target: it writes only the held
// ranges, in order, so the bytes written lie scattered up to where it reached and
// everything between and after them keeps what it held.
std::string ScatteredWriteText(Kind kind, const Outcome& o) {
    const std::string of = kind == Kind::Clone ? "the source's used space" : "the image's held ranges";
    const Reach reach = ReachThrough(o.heldRanges, o.bytesWritten);
    if (IsFinished(o)) {
        std::string text = "Only " + of + " were written: " + SizeText(o.bytesWritten) + " in " +
                           Counted(reach.ranges, "range") + ", up to byte " + std::to_string(reach.end);
        // Left out where the written bytes cover the whole volume, because then nothing kept its
        // contents.
        if (o.volumeBytes > o.bytesWritten)
            text += "; the other " + SizeText(o.volumeBytes - o.bytesWritten) +
                    " of the volume, between and after them, keep their contents";
        return text + ".";
    }
    std::string text = "Of " + of + " (" + Counted(static_cast<int64_t>(o.heldRanges.size()), "range") + ", " +
                       SizeText(RangesBytes(o.heldRanges)) + "), " + SizeText(o.bytesWritten) +
                       " were written, in order";
    // No failing offset: the pass was stopped, or failed elsewhere than in a write to the target.
    // The end of the last write is named only if something was written.
    if (o.failedAt < 0)
        return text + (o.bytesWritten > 0 ? ", up to byte " + std::to_string(reach.end) : std::string()) +
               "; the rest of the volume, between and after them, keeps its old contents.";
    text += ", up to byte " + std::to_string(o.failedAt) + ", where writing failed";
    // changedTo at or past the failing byte means that the extent of the damage is known and can
    // be named. If it is smaller, as with -1, the text below says only that bytes after the
    // failure may have changed.
    if (o.changedTo >= o.failedAt)
        return text + "; the writes that failed may have changed the ranges' bytes up to byte " +
               std::to_string(o.changedTo) + ". The rest of the volume, between the ranges and after byte " +
               std::to_string(o.changedTo) + ", keeps its old contents.";
    return text + ", and the request that failed may have changed bytes of the ranges after it. The rest of the "
                  "volume, between the ranges, keeps its old contents.";
}

// What a create or restore that did not finish left behind.
void AddLeftBehind(Description& d, Kind kind, const Outcome& o) {
    // Tells how to resume, where there is both a map file to name and a map with content. It is
    // added before the account of the image, and does not replace it.
    if (!o.mapFile.empty() && !o.map.empty() && o.result != PassResult::Refused)
        d.lines.push_back("The map " + o.mapFile + " says what is read and what is not; the same " +
                          (kind == Kind::Create ? "create" : KindName(kind)) + " with it goes on from there.");
    // Tested first, because at this step the image is complete and only its checksum file is
    // missing; the branches below would call the image unfinished or not made.
    if (kind == Kind::Create && o.step == Step::WriteSidecar) {
        d.lines.push_back("The image " + o.image + " was made; its checksum file was not.");
    } else if (kind == Kind::Create && !o.partialImage.empty() && o.step == Step::VerifyImage) {
        // A failed read-back comes after the writing, so the text speaks of an image that was
        // written but does not match, and not of one that was cut short.
        d.lines.push_back("The image was written into " + o.partialImage +
                          ", but did not read back as written; it keeps that name and is not a finished image.");
    } else if (kind == Kind::Create && !o.partialImage.empty()) {
        d.lines.push_back("The " + SizeText(o.bytesWritten) + " read so far are kept in " + o.partialImage +
                          "; it is not a finished image, and " + o.image + " was not made.");
    } else if (kind == Kind::Create && o.result != PassResult::Refused) {
        d.lines.push_back("No image was made.");
    }
    // A rescue writes out of order: its map, not a byte count, says what the target holds.
    if ((kind != Kind::Restore && kind != Kind::Clone) || !o.map.empty()) return;
    // A restore's or a clone's target: what it holds now.
    const std::string from = kind == Kind::Clone ? "the source's" : "the image's";
    const std::string as = kind == Kind::Clone ? "the source" : "the image";
    // The read-back follows the writing, so all the bytes counted were written. substr(4) drops
    // "the " from the phrase, to fit it behind the capital "The" that starts the sentence.
    if (o.step == Step::VerifyVolume) {
        d.lines.push_back("The " + from.substr(4) + " " + SizeText(o.bytesWritten) + " were written to the volume, "
                          "but it did not read back as " + as + ".");
    } else if (o.result != PassResult::Refused) {
        // Both conditions are needed: with no byte counted as written, a write that failed may
        // still have changed the volume, and that case must reach the branches below.
        if (o.bytesWritten == 0 && o.failedAt < 0) {
            d.lines.push_back("Nothing was written to the volume.");
        } else if (!o.heldRanges.empty()) {
            // Has to come before the branches below, which describe one unbroken stretch from the
            // start of the volume. Held ranges lie scattered, so a byte count alone would point to
            // the wrong end.
            d.lines.push_back(ScatteredWriteText(kind, o));
        } else if (o.failedAt >= 0 && o.changedTo >= o.failedAt) {
            d.lines.push_back("The volume holds " + from + " bytes up to byte " + std::to_string(o.failedAt) +
                              "; from there on it is not " + as + ": the writes that failed may have changed it "
                              "up to byte " + std::to_string(o.changedTo) + ", and beyond that it keeps its old "
                              "contents.");
        } else if (o.failedAt >= 0) {
            d.lines.push_back("The volume holds " + from + " bytes up to byte " + std::to_string(o.failedAt) +
                              "; from there on it is not " + as + ", and the request that failed may have "
                              "changed bytes after it.");
        } else {
            d.lines.push_back("The first " + SizeText(o.bytesWritten) + " of the volume hold " + as +
                              "; the rest keeps its old contents.");
        }
    }
}

}  // namespace

namespace {

// Chooses the headline and the lines by the result of the pass. Only a full success sets success
// and the title "Information"; the other results keep "Warning", also a pass that finished with
// bad blocks.
Description DescribeResult(Kind kind, const Outcome& o) {
    Description d;
    const std::string what = KindTitle(kind);
    d.title = "Warning";
    switch (o.result) {
        case PassResult::Completed:
            d.success = true;
            d.title = "Information";
            d.headline = "Completed successfully!";
            // Both lines are for a restore that wrote less than the volume holds. The held ranges
            // are asked for first, because such a restore did not write one stretch from the
            // start.
            if (kind == Kind::Restore && !o.heldRanges.empty())
                d.lines.push_back(ScatteredWriteText(kind, o));
            else if (kind == Kind::Restore && o.volumeBytes > o.bytesWritten)
                d.lines.push_back("The first " + SizeText(o.bytesWritten) + " of the volume were written; the remaining " +
                                  SizeText(o.volumeBytes - o.bytesWritten) + " keep their contents.");
            // An empty sidecar means that the image was compared with the volume; otherwise it was
            // held against its checksum file.
            if (kind == Kind::Verify) {
                d.lines.push_back(o.sidecar.empty()
                                      ? "Verified: the volume holds the image " + o.image + " (" +
                                            SizeText(o.imageBytes) + ") from its start."
                                      : "Verified: " + o.image + " matches its checksum file " + o.sidecar + ".");
            }
            AddFigures(d, kind, o);
            return d;
        case PassResult::Differs:
            // Ranges that differ can be listed only in a comparison with a volume. A checksum
            // shows that something differs but not where, so that branch gives the error's message
            // instead.
            if (o.sidecar.empty()) {
                d.headline = "The volume differs from the image " + o.image + ": " + std::to_string(o.differingBytes) +
                             " byte(s) differ.";
                AddDiffering(d, o);
            } else {
                d.headline = o.image + " does not match its checksum file " + o.sidecar + ".";
                d.lines.push_back(o.error.message);
            }
            return d;
        case PassResult::CompletedWithBadBlocks:
            if (o.badRanges.empty())
                // Every failing block read in the end on a later attempt: nothing is missing.
                d.headline = what + " finished, but " + std::to_string(o.badBlocks) +
                             " block(s) needed more than one read; every byte was read in the end. The drive "
                             "may be failing.";
            else if (kind == Kind::Scan)
                d.headline = "Drive Scan finished: " + std::to_string(o.badBlocks) + " unreadable stretch(es) found.";
            else if (kind == Kind::Clone)
                d.headline = "The drive was cloned, but " + std::to_string(o.badBlocks) +
                             " bad block(s) could not be read; their unreadable bytes are zeros on the target.";
            else
                d.headline = "The image was written, but " + std::to_string(o.badBlocks) +
                             " bad block(s) could not be read; their unreadable bytes are zeros in the image.";
            AddRanges(d, o);
            AddFigures(d, kind, o);
            return d;
        case PassResult::Cancelled: {
            // A scan and a verify write nothing, so their progress is counted in bytes read; the
            // other kinds count what reached the target.
            const int64_t moved = kind == Kind::Scan || kind == Kind::Verify ? o.bytesRead : o.bytesWritten;
            // Whole blocks only: 10 MiB moved in blocks of 4 MiB counts as 2. A block size of zero
            // gives 0 and avoids the division.
            const int64_t done = o.blockBytes > 0 ? moved / o.blockBytes : 0;
            d.headline = what + " was stopped after " + std::to_string(done) + " of " + std::to_string(o.blocks) +
                         " blocks.";
            AddLeftBehind(d, kind, o);
            AddRanges(d, o);
            return d;
        }
        case PassResult::Refused:
            d.headline = what + " did not start";
            if (kind == Kind::Restore) d.headline += "; nothing was written to the volume";
            if (kind == Kind::Clone) d.headline += "; nothing was written";
            d.headline += ".";
            d.lines.push_back(o.error.message);
            return d;
        case PassResult::Failed:
            d.headline = what + " failed";
            if (o.step != Step::None) d.headline += std::string(" (") + StepName(o.step) + ")";
            if (o.failedBlock >= 0) d.headline += " at block " + std::to_string(o.failedBlock);
            d.headline += ":";
            // An error without its own words is shown with the system's message for its code.
            d.lines.push_back(o.error.message.empty() ? vs::SystemMessage(o.error.code) : o.error.message);
            // The hint about access rights is given only when opening or checking the volume was
            // denied; a denial at another step, such as one on an image file, would make it
            // misleading.
            if (o.error.cause == vs::SysError::Cause::AccessDenied &&
                (o.step == Step::OpenVolume || o.step == Step::CheckVolume))
                d.lines.push_back(vs::AccessHint());
            AddLeftBehind(d, kind, o);
            if (o.badBlocks > 0) d.lines.push_back(std::to_string(o.badBlocks) + " bad block(s) before it stopped.");
            AddRanges(d, o);
            AddDiffering(d, o);
            return d;
    }
    return d;
}

}  // namespace

// Adds the notes after all other lines and for every result, also a refusal. A note is stored
// without its full stop, which is added here.
Description Describe(Kind kind, const Outcome& o) {
    Description d = DescribeResult(kind, o);
    for (const std::string& note : o.notes) d.lines.push_back("Note: " + note + ".");
    return d;
}

std::vector<std::string> TargetLines(Kind kind, const Outcome& o) {
    std::vector<std::string> lines;
    // With a single target the main description already says everything, so no lines are given. A
    // clone is the exception and lists its target even when there is just one.
    if (o.targets.size() < 2 && !(kind == Kind::Clone && !o.targets.empty())) return lines;
    for (const TargetOutcome& t : o.targets) {
        std::string how = PassResultName(t.result);
        // Turns a result's name into words for display by replacing its underscores with spaces.
        std::replace(how.begin(), how.end(), '_', ' ');
        if (t.verifyAsked) how += t.verified ? ", verified" : ", not verified";
        if (t.result == PassResult::Failed) {
            if (t.failedAt >= 0) how += " at byte " + std::to_string(t.failedAt);
            how += ": " + (t.error.message.empty() ? vs::SystemMessage(t.error.code) : t.error.message);
        }
        lines.push_back(t.volume + ": " + how);
    }
    return lines;
}

std::vector<MapExtent> MapOf(const Outcome& o) {
    // A rescue brings its own map, which is returned as it is. Without one, a volume size is
    // needed to build a map, so with a size of zero or less the empty map goes back.
    if (!o.map.empty() || o.volumeBytes <= 0) return o.map;
    // A straight pass walks from the start: what it reached is read or bad.
    int64_t bad = 0;
    for (const ByteRange& r : o.badRanges) bad += r.length;
    // Bad stretches were passed too but are not in bytesRead, so they are added: with 300 bytes
    // read and 100 bad, the pass reached byte 400. The limit keeps the result inside the volume,
    // and a finished pass counts as having reached its end.
    const int64_t reached = IsFinished(o) ? o.volumeBytes
                                : std::min(o.volumeBytes, o.bytesRead + bad);
    RescueMap map(o.volumeBytes);
    map.Set(0, reached, Area::Finished);
    // Comes after the stretch up to reached is marked as finished, so that the bad ranges show as
    // exceptions within it; the other way round they would be painted over.
    for (const ByteRange& r : o.badRanges) map.Set(r.offset, r.length, Area::BadSector);
    map.phase = reached == o.volumeBytes ? RescuePhase::Finished : RescuePhase::Copying;
    return map.Extents();
}

// Reduces a map to a fixed number of cells for drawing. A cell shows the worst state found in it,
// bad before not tried before finished, so that a single bad sector on a large drive stays
// visible.
std::vector<Cell> MapPicture(const std::vector<MapExtent>& map, int cells) {
    // At least one cell, also for a count of zero or below; the loop's own limit then leaves that
    // cell as it is. An empty map gives a picture that is all finished.
    std::vector<Cell> picture(static_cast<size_t>(std::max(cells, 1)), Cell::Finished);
    if (map.empty()) return picture;
    // The end of the last extent is taken as the size of the whole, so the extents must be in
    // order and measured from offset 0.
    const int64_t size = map.back().pos + map.back().size;
    const auto worse = [](Cell a, Cell b) {
        auto rank = [](Cell c) { return c == Cell::Bad ? 2 : c == Cell::NotTried ? 1 : 0; };
        return rank(b) > rank(a) ? b : a;
    };
    for (const MapExtent& e : map) {
        const Cell c = e.status == Area::Finished    ? Cell::Finished
                       : e.status == Area::BadSector ? Cell::Bad
                                                     : Cell::NotTried;
        // Computed in floating point because position times cells could overflow 64 bits. With a
        // size of 1000 and 10 cells, an extent of 100 bytes at 250 runs from cell 2 to cell 3
        // (byte 349). Using the last byte and not the end keeps an extent that stops on a cell's
        // border out of the next cell.
        const int64_t first = static_cast<int64_t>(static_cast<long double>(e.pos) * cells / size);
        const int64_t last = static_cast<int64_t>(static_cast<long double>(e.pos + e.size - 1) * cells / size);
        for (int64_t i = first; i <= last && i < cells; ++i)
            picture[static_cast<size_t>(i)] = worse(picture[static_cast<size_t>(i)], c);
    }
    return picture;
}

// The picture as text, one character for each cell: 10 cells with cells 2 and 3 bad give
// "..XX......".
std::string MapBar(const std::vector<MapExtent>& map, int cells) {
    std::string bar;
    for (Cell c : MapPicture(map, cells)) bar += c == Cell::Bad ? 'X' : c == Cell::NotTried ? '?' : '.';
    return bar;
}

// Writes the map of any pass, a rescue or a straight one, as a map file. All the checks of the
// path come before the write, against the drive, the image and each target, and the first that
// fails returns its error with nothing written.
vs::SysError SaveMapFile(const Outcome& outcome, const std::string& drive, const std::string& path,
                         const std::string& commandLine) {
    // Saved over the image or the volume, the map would replace what the pass made or read.
    if (Outcome check; !CheckMapIsItsOwnFile(path, drive, outcome.image, check)) return check.error;
    for (const TargetOutcome& t : outcome.targets)
        if (Outcome check; !CheckMapIsItsOwnFile(path, t.volume, {}, check)) return check.error;
    const std::vector<MapExtent> extents = MapOf(outcome);
    if (extents.empty()) return vs::Condition(vs::SysError::Cause::Other, "there is no map: the pass read nothing");
    // Built again from the extents, because the map file's text is made from a RescueMap and MapOf
    // returns a plain list. The extents' end gives the size.
    RescueMap map(extents.back().pos + extents.back().size);
    for (const MapExtent& e : extents) map.Set(e.pos, e.size, e.status);
    // Finished and bad areas are both settled; any other state means there is still something to
    // do, and the map is saved as still copying.
    const bool open = std::any_of(extents.begin(), extents.end(), [](const MapExtent& e) {
        return e.status != Area::Finished && e.status != Area::BadSector;
    });
    map.phase = open ? RescuePhase::Copying : RescuePhase::Finished;
    return vs::WriteFileReplacing(path, FormatMap(map, commandLine));
}

// Makes a table with a header line and one line for each piece, fields separated by tabs. The
// header and the loop must keep the same order of columns. A piece without a position in its file
// leaves that field empty but keeps its tab, so the columns after it stay in place.
std::string DamagedListText(const std::vector<DamagedPiece>& damaged) {
    // A name may hold a tab, a line break or a backslash: escaped, one piece stays one line.
    const auto field = [](const std::string& s) {
        std::string out;
        // The backslash is doubled as well, so that a name holding a backslash and a "t" can be
        // told from one holding a tab.
        for (const char c : s) out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
        return out;
    };
    std::string text = "# offset\tlength\tkind\tpath\tfile_offset\tpartition\n";
    for (const DamagedPiece& p : damaged)
        text += std::to_string(p.offset) + "\t" + std::to_string(p.length) + "\t" + DamagedKindName(p.kind) + "\t" +
                field(p.path) + "\t" + (p.fileOffset >= 0 ? std::to_string(p.fileOffset) : std::string()) + "\t" +
                field(p.area) + "\n";
    return text;
}

// Guards the path as SaveMapFile does: the list may not replace the image, the drive or a target.
// An empty list of pieces still writes a file, with the header alone.
vs::SysError SaveDamagedList(const Outcome& outcome, const std::string& drive, const std::string& path) {
    if (Outcome check; !CheckMapIsItsOwnFile(path, drive, outcome.image, check, "list")) return check.error;
    for (const TargetOutcome& t : outcome.targets)
        if (Outcome check; !CheckMapIsItsOwnFile(path, t.volume, {}, check, "list")) return check.error;
    return vs::WriteFileReplacing(path, DamagedListText(outcome.damaged));
}

// Says what stopping now would leave behind, for each kind, so that the user can weigh it before
// answering. It works from the plan and not from the progress made.
std::string StopQuestion(const Plan& plan) {
    std::string leaves;
    switch (plan.kind) {
        case Kind::Create:
            leaves = "What was read so far stays in " + PartialName(plan.image) + "; it is not a finished image.";
            break;
        case Kind::Restore:
            leaves = "The volume is left half-written: part of it holds the image, the rest its old data.";
            break;
        case Kind::Scan:
            leaves = "A scan leaves nothing behind.";
            break;
        case Kind::Verify:
            leaves = "A verify writes nothing; stopping leaves everything as it was.";
            break;
        case Kind::Clone:
            leaves = plan.options.rescue
                         ? "The map " + plan.options.mapFile + " keeps what is done; the same clone with it goes on "
                                                               "from there."
                         : "The target is left half-written: part of it holds the source, the rest its old data.";
            break;
    }
    return std::string(KindTitle(plan.kind)) + " is still running. Stop it and exit?\n\n" + leaves;
}

// Turns the index of the block just done, counted from 0, into a percentage, a progress bar's
// position and a text. An index of -1 stands for nothing done yet and gives 0 %.
Figures ProgressFigures(int64_t index, int64_t passBlocks, bool paused) {
    Figures f;
    const int64_t done = index + 1;
    // 100 is kept for a pass that has done all its blocks; the division below rounds down, so
    // block 199 of 200 shows 99. A pass without blocks counts as done, which also avoids dividing
    // by zero.
    if (passBlocks <= 0 || done >= passBlocks)
        f.percent = 100;
    else if (done <= 0)
        f.percent = 0;
    else
        f.percent = static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(passBlocks));
    // The bar takes an int, so larger counts are halved until they fit, and the value is shifted
    // by the same amount to keep the proportion. 6,000,000,000 blocks need a shift of 2, for a
    // maximum of 1,500,000,000; half way, the value is 750,000,000.
    int shift = 0;
    while ((passBlocks >> shift) > INT_MAX) ++shift;
    f.barMaximum = std::max(1, static_cast<int>(passBlocks >> shift));
    // The index may run past the planned count, so the value is held between 0 and the maximum.
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow.
    f.barValue = static_cast<int>(std::clamp<int64_t>(done, 0, std::max<int64_t>(passBlocks, 0)) >> shift);
    f.text = std::to_string(f.percent) + "% is done..." + (paused ? " (paused)" : "");
    return f;
}

}  // namespace sw
