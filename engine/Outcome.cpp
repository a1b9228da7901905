/*
 * Turns the results, steps, sizes and byte ranges of a pass into words, and records how a pass
 * ended. Fail and Refuse write the result, step and error into the outcome, and CountBadBlocks
 * then adjusts a completed one. The functions share no state beyond the object passed in, so the
 * order of those calls decides which ending is kept.
 */
#include "Outcome.h"

#include <cstdio>

namespace sw {

const char* PassResultName(PassResult r) {
    switch (r) {
        case PassResult::Completed: return "completed";
        case PassResult::CompletedWithBadBlocks: return "completed_with_bad_blocks";
        case PassResult::Refused: return "refused";
        case PassResult::Failed: return "failed";
        case PassResult::Cancelled: return "cancelled";
        case PassResult::Differs: return "different";
    }
    // Reached only by a value outside the enumerators, which then reads as a failure rather than a
    // success.
    return "failed";
}

const char* StepName(Step s) {
    switch (s) {
        case Step::None: return "";
        case Step::Start: return "start";
        case Step::CheckVolume: return "check volume";
        case Step::CheckImage: return "check image";
        case Step::CheckTarget: return "check target";
        case Step::OpenVolume: return "open volume";
        case Step::SizeVolume: return "size volume";
        case Step::CreateImage: return "create image";
        case Step::OpenImage: return "open image";
        case Step::ReadVolume: return "read volume";
        case Step::ReadImage: return "read image";
        case Step::WriteImage: return "write image";
        case Step::WriteVolume: return "write volume";
        case Step::FlushImage: return "flush image";
        case Step::FlushVolume: return "flush volume";
        case Step::CloseImage: return "close image";
        case Step::CloseVolume: return "close volume";
        case Step::NameImage: return "name image";
        case Step::SaveMap: return "save map";
        case Step::AllocateBuffers: return "allocate buffers";
        case Step::VerifyImage: return "verify image";
        case Step::VerifyVolume: return "verify volume";
        case Step::WriteSidecar: return "write checksum file";
        case Step::ReadSidecar: return "read checksum file";
        case Step::FindUsedSpace: return "find used space";
        case Step::WriteRecord: return "write used-space record";
        case Step::ReadRecord: return "read used-space record";
    }
    return "";
}

// Rounds up, so a short last block counts: 10241 bytes in blocks of 10240 give 2. Adding the
// remainder's block after the division avoids the overflow that adding blockBytes - 1 first could
// cause near the top of int64_t.
int64_t PassBlockCount(int64_t sizeBytes, int64_t blockBytes) {
    if (sizeBytes <= 0 || blockBytes <= 0) return 0;
    return sizeBytes / blockBytes + (sizeBytes % blockBytes != 0 ? 1 : 0);
}


std::string PartialName(const std::string& image) { return image + ".partial"; }

std::string SidecarName(const std::string& image) { return image + ".sha256"; }

// Only appends, so the temporary file lies in the image's own directory: "a.img" with "7" gives
// "a.img.sha256.7".
std::string SidecarTemporaryName(const std::string& image, const std::string& unique) {
    return SidecarName(image) + "." + unique;
}

std::string SizeText(int64_t bytes) {
    if (bytes < 0) return "unknown size";
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    // The bound keeps u within the six units. 1536 bytes never enter the loop and give "1.5 KiB".
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

// The first failure or refusal stays, so later errors during clean-up can't hide the cause. A
// cancelled, differing or completed result is replaced.
void Fail(Ending& o, Step step, const vs::SysError& e, int64_t block) {
    if (o.result == PassResult::Failed || o.result == PassResult::Refused) return;
    o.result = PassResult::Failed;
    o.step = step;
    o.error = e;
    o.failedBlock = block;
}

// Unlike Fail, replaces whatever result was there.
void Refuse(Outcome& o, Rule rule, Step step, vs::SysError e) {
    o.result = PassResult::Refused;
    o.rule = rule;
    o.step = step;
    // A refusal by rule may have no system error behind it; -1 keeps its code from being zero.
    if (e.code == 0) e.code = -1;
    o.error = std::move(e);
}

bool IsFinished(const Outcome& o) {
    return o.result == PassResult::Completed || o.result == PassResult::CompletedWithBadBlocks;
}

// Changes nothing unless the result is already Completed, so call it after that is set; repeating
// it is harmless.
void CountBadBlocks(Outcome& o) {
    if (o.result == PassResult::Completed && o.badBlocks > 0) o.result = PassResult::CompletedWithBadBlocks;
}

// The end is inclusive, so length must be at least 1: offset 4096, length 4096 gives "bytes 4096
// to 8191 (4096 bytes)".
std::string RangeText(const ByteRange& r) {
    return "bytes " + std::to_string(r.offset) + " to " + std::to_string(r.offset + r.length - 1) + " (" +
           std::to_string(r.length) + " bytes)";
}

const char* DamagedKindName(DamagedPiece::Kind k) {
    switch (k) {
        case DamagedPiece::Kind::File: return "file";
        case DamagedPiece::Kind::Directory: return "directory";
        case DamagedPiece::Kind::Metadata: return "metadata";
        case DamagedPiece::Kind::Free: return "free";
        case DamagedPiece::Kind::Unknown: break;
    }
    return "unknown";
}

}  // namespace sw
