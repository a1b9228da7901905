#include "Verify.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

#include "AlignedIo.h"
#include "Checksums.h"
#include "StartChecks.h"
#include "UsedSpace.h"

namespace sw {

using Cause = vs::SysError::Cause;

namespace {

// At most this many differing ranges are kept in an outcome.
constexpr size_t kRangesKept = 1000;
// Data is compared in pieces of this size.
constexpr size_t kPiece = 4 << 20;

// Reads [offset, offset + length) of a handle into dst through aligned requests; an
// error, or the data ending before, fails.
vs::SysError ReadExactly(const vs::Handle& h, int64_t offset, size_t length, char* dst) {
    AlignedBuffer bounce(length + 2 * vs::kIoAlignment, AlignedBuffer::Fill::None);
    size_t got = 0;
    if (vs::SysError e = ReadCovering(h, dst, 0, offset, length, bounce.data, got)) return e;
    if (got < length)
        return vs::Condition(Cause::Other, "the data ends at byte " + std::to_string(offset + static_cast<int64_t>(got)));
    return {};
}

}  // namespace

void AddDifferences(const char* a, const char* b, size_t length, int64_t at, std::vector<ByteRange>& ranges,
                    int64_t& total) {
    if (std::memcmp(a, b, length) == 0) return;
    size_t i = 0;
    while (i < length) {
        // Skip equal stretches a word at a time where they are long.
        while (i + 8 <= length && std::memcmp(a + i, b + i, 8) == 0) i += 8;
        while (i < length && a[i] == b[i]) ++i;
        if (i >= length) break;
        size_t j = i;
        while (j < length && a[j] != b[j]) ++j;
        const int64_t from = at + static_cast<int64_t>(i);
        const int64_t n = static_cast<int64_t>(j - i);
        total += n;
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == from)
            ranges.back().length += n;
        else if (ranges.size() < kRangesKept)
            ranges.push_back({from, n});
        i = j;
    }
}

RangeReader ImageReader(const std::string& path, Codec codec) {
    return [path, codec](int64_t offset, size_t length, char* dst) -> vs::SysError {
        vs::Handle h;
        if (vs::SysError e = vs::OpenVolumeForRead(path, h)) return e;
        if (codec == Codec::Raw) return ReadExactly(h, offset, length, dst);
        std::unique_ptr<ImageStream> stream;
        if (vs::SysError e = OpenImageStream(h, codec, path, stream)) return e;
        // A stream is read from its start: the bytes before offset are decoded and
        // dropped.
        AlignedBuffer skip(kPiece, AlignedBuffer::Fill::None);
        for (int64_t at = 0; at < offset;) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(kPiece, offset - at));
            size_t got = 0;
            if (vs::SysError e = stream->Read(skip.data, n, got)) return e;
            if (got < n) return vs::Condition(Cause::Other, path + " ends before byte " + std::to_string(offset));
            at += static_cast<int64_t>(n);
        }
        size_t got = 0;
        if (vs::SysError e = stream->Read(dst, length, got)) return e;
        if (got < length) return vs::Condition(Cause::Other, path + " ends before byte " + std::to_string(offset + static_cast<int64_t>(length)));
        return {};
    };
}

RangeReader VolumeReader(const std::string& drive, std::vector<ByteRange> zeros) {
    return [drive, zeros](int64_t offset, size_t length, char* dst) -> vs::SysError {
        vs::Handle h;
        if (vs::SysError e = vs::OpenVolumeForRead(drive, h)) return e;
        if (vs::SysError e = ReadExactly(h, offset, length, dst)) return e;
        const int64_t end = offset + static_cast<int64_t>(length);
        for (const ByteRange& z : zeros) {
            const int64_t from = std::max(z.offset, offset);
            const int64_t to = std::min(z.offset + z.length, end);
            if (from < to) std::memset(dst + (from - offset), 0, static_cast<size_t>(to - from));
        }
        return {};
    };
}

void VerifyWritten(const std::string& path, Codec codec, int64_t length, const PassChecksums& expected,
                   int64_t blockBytes, ProgressProc onProgress, PassControl* control, Step step,
                   const RangeReader& reference, const vs::Identity& writtenTo, Outcome& o, int64_t held,
                   const std::vector<ByteRange>& ranges) {
    o.verifyAsked = true;
    vs::Handle h;
    if (vs::SysError e = vs::OpenVolumeForRead(path, h)) {
        Fail(o, step, e);
        return;
    }
    // The name may have come to name something else since the pass opened it: a read-back
    // of another device would vouch for bytes nobody wrote.
    if (writtenTo.known && !(vs::IdentityOf(h, path) == writtenTo)) {
        Fail(o, step,
             vs::Condition(vs::SysError::Cause::Other,
                           path + " names another file or device now than the one written; it was not read back"));
        return;
    }
    std::unique_ptr<ImageStream> stream;
    if (codec != Codec::Raw) {
        if (vs::SysError e = OpenImageStream(h, codec, path, stream)) {
            Fail(o, step, e);
            return;
        }
    }
    PassChecksums got;
    got.xxh = true;
    got.sha = expected.sha;
    got.segmentBytes = expected.segmentBytes;
    Outcome back;
    back.blockBytes = blockBytes;
    // The read-back's progress reports carry the pass's bad-block count on, so that a
    // display keeps showing what the pass found.
    back.badBlocks = o.badBlocks;
    PassIo io;
    io.source = &h;
    io.sourceBytes = length;
    io.stream = stream.get();
    io.zerosFrom = held >= 0 && held < length ? held : -1;
    io.ranges = ranges;
    io.sums = &got;
    io.readStep = step;
    BadBlockPolicy policy;
    policy.kind = BadBlockPolicy::Kind::Scan;  // every unreadable stretch is found and named
    RunPass(io, blockBytes, policy, onProgress, control, back);
    if (back.result == PassResult::Cancelled) {
        if (IsFinished(o))
            o.result = PassResult::Cancelled;
        return;
    }
    if (back.result == PassResult::Failed) {
        vs::SysError e = back.error;
        e.message = "read back " + path + ": " + e.message;
        Fail(o, step, e);
        return;
    }
    if (!back.badRanges.empty()) {
        o.differingRanges = back.badRanges;
        Fail(o, step,
             vs::Condition(Cause::Medium, "the read-back of " + path + " could not read " +
                                              RangeText(back.badRanges.front()) + " of what was written"));
        return;
    }
    if (stream && ranges.empty()) {
        // A compressed image holds exactly what was written: no data after it. (A walk
        // over some ranges stops at the last one's end, short of the stream's.)
        char extra[1];
        size_t n = 0;
        vs::SysError e = stream->Read(extra, 1, n);
        if (e || n > 0) {
            o.differingRanges = {{length, 1}};
            Fail(o, step, e ? e : vs::Condition(Cause::Other, path + " holds more data than the " + std::to_string(length) +
                                                                  " bytes written"));
            return;
        }
    }
    const bool same = got.xxh128 == expected.xxh128 && (!expected.sha || got.sha256 == expected.sha256) &&
                      got.segments == expected.segments;
    if (same) {
        o.verified = true;
        return;
    }
    // Where it differs: the differing segments, each narrowed down to its bytes where the
    // reference still holds what the pass wrote there.
    const std::vector<ByteRange> walked = PassRanges(ranges, length, vs::kIoAlignment);
    std::vector<ByteRange> segments =
        DifferingSegments(expected.segments, got.segments, got.segmentBytes, RangesBytes(walked), 5);
    if (segments.empty()) segments.push_back({0, RangesBytes(walked)});  // only the whole-stream checksums differ
    if (!ranges.empty()) {
        // The segments are of the ranges' bytes in order: named where they lie in the
        // target, whole.
        std::vector<ByteRange> placed;
        int64_t total = 0;
        for (const ByteRange& s : segments) {
            int64_t streamAt = 0;
            for (const ByteRange& r : walked) {
                const int64_t from = std::max(s.offset, streamAt), to = std::min(s.offset + s.length, streamAt + r.length);
                if (from < to) {
                    placed.push_back({r.offset + from - streamAt, to - from});
                    total += to - from;
                }
                streamAt += r.length;
            }
        }
        if (placed.empty()) placed.push_back(walked.empty() ? ByteRange{0, length} : walked.front());
        o.differingRanges = placed;
        o.differingBytes = total;
        Fail(o, step,
             vs::Condition(Cause::Other, "the read-back of " + path + " differs from what was written, first at " +
                                             RangeText(placed.front())));
        return;
    }
    RangeReader written = codec == Codec::Raw ? RangeReader([&h, &io](int64_t offset, size_t n, char* dst) {
        // What lies beyond a shorter target's end counts as the zeros the pass left out.
        const size_t on = io.zerosFrom < 0 ? n
                                           : static_cast<size_t>(std::clamp<int64_t>(io.zerosFrom - offset, 0,
                                                                                     static_cast<int64_t>(n)));
        std::memset(dst + on, 0, n - on);
        return on > 0 ? ReadExactly(h, offset, on, dst) : vs::SysError{};
    })
                                              : ImageReader(path, codec);
    std::vector<ByteRange> exact;
    int64_t total = 0;
    const size_t seg = static_cast<size_t>(got.segmentBytes);
    AlignedBuffer want(seg, AlignedBuffer::Fill::None);
    AlignedBuffer have(seg, AlignedBuffer::Fill::None);
    // Narrowing reads both sides again (a compressed one decoded from its start), so only
    // the first few segments are narrowed; the rest are named whole.
    int narrowable = 16;
    for (const ByteRange& run : segments) {
        for (int64_t at = run.offset; at < run.offset + run.length; at += got.segmentBytes) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(got.segmentBytes, run.offset + run.length - at));
            const size_t index = static_cast<size_t>(at / got.segmentBytes);
            const bool narrowed = reference && narrowable-- > 0 && !reference(at, n, want.data) &&
                                  index < expected.segments.size() &&
                                  SegmentHash(want.data, n) == expected.segments[index] && !written(at, n, have.data);
            if (narrowed) {
                AddDifferences(want.data, have.data, n, at, exact, total);
            } else {
                total += static_cast<int64_t>(n);
                if (!exact.empty() && exact.back().offset + exact.back().length == at)
                    exact.back().length += static_cast<int64_t>(n);
                else
                    exact.push_back({at, static_cast<int64_t>(n)});
            }
        }
    }
    if (exact.empty()) exact.push_back(segments.front());  // the checksums differ, the bytes compared equal
    o.differingRanges = exact;
    o.differingBytes = total;
    Fail(o, step,
         vs::Condition(Cause::Other, "the read-back of " + path + " differs from what was written, first at " +
                                         RangeText(exact.front())));
}

// ---- comparing an image with a volume, or with its checksum file

namespace {

using Clock = std::chrono::steady_clock;

void Finish(Outcome& o, Clock::time_point start) {
    if (o.result == PassResult::Completed && !o.differingRanges.empty()) o.result = PassResult::Differs;
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// Opens an image for reading with direct I/O and, when compressed, its decoder. The
// image's data length goes into length (-1 where a compressed format does not record it).
bool OpenImageData(const std::string& imageFile, Outcome& o, vs::Handle& h, std::unique_ptr<ImageStream>& stream,
                   int64_t& length) {
    const Codec codec = CodecOf(imageFile);
    if (!CheckCodec(imageFile, false, o)) return false;
    vs::Handle probe;
    int64_t fileBytes = 0;
    if (!CheckRestoreImage(imageFile, o, probe, fileBytes)) return false;
    probe.Close();
    if (vs::SysError e = vs::OpenVolumeForRead(imageFile, h)) {
        Fail(o, Step::OpenImage, e);
        return false;
    }
    length = fileBytes;
    if (codec == Codec::Raw) return true;
    if (vs::SysError e = OpenImageStream(h, codec, imageFile, stream)) {
        Fail(o, Step::ReadImage, e);
        return false;
    }
    length = stream->Length();
    return true;
}

// A walk over an image's data: from its decoder, or from the file itself. Its length may
// not be recorded; then the walk goes on to where the data ends. A sector of the image
// that cannot be read is never taken for zeros: it fails the pass.
void WalkImage(const vs::Handle& image, ImageStream* stream, int64_t length, PassChecksums& sums, PassConsumer consumer,
               int64_t blockBytes, ProgressProc onProgress, PassControl* control, Outcome& o,
               const std::vector<ByteRange>& ranges = {}) {
    PassIo io;
    io.ranges = ranges;
    io.source = &image;
    io.stream = stream;
    io.sourceBytes = length >= 0 ? length : INT64_MAX;
    io.lengthIsLimit = length < 0;
    io.sums = &sums;
    io.consumer = std::move(consumer);
    io.readStep = Step::ReadImage;
    BadBlockPolicy policy;
    policy.failOnGiveUp = true;
    RunPass(io, blockBytes, policy, onProgress, control, o);
}

// After a walk over a stream of recorded length: nothing may follow its data. The decoder
// also reads on to the end of the file (a format's index and checksums follow the data).
void CheckNothingFollows(ImageStream& stream, const std::string& imageFile, int64_t length, Outcome& o) {
    char extra[1];
    size_t n = 0;
    if (vs::SysError e = stream.Read(extra, 1, n))
        Fail(o, Step::ReadImage, e);
    else if (n > 0)
        Fail(o, Step::ReadImage, vs::Condition(Cause::Other, imageFile + " holds more data than the " +
                                                                 std::to_string(length) + " bytes it records"));
}

}  // namespace

namespace {

// Reads the ranges (in order, apart) of the data of the image at path one after the other
// into dst: a compressed image is decoded once from its start, as far as the last of them.
vs::SysError ReadImageRanges(const std::string& path, Codec codec, const std::vector<ByteRange>& ranges, char* dst) {
    vs::Handle h;
    if (vs::SysError e = vs::OpenVolumeForRead(path, h)) return e;
    std::unique_ptr<ImageStream> stream;
    if (codec != Codec::Raw)
        if (vs::SysError e = OpenImageStream(h, codec, path, stream)) return e;
    std::vector<char> skip(stream ? kPiece : 0);
    int64_t at = 0;  // how far the stream is decoded
    for (const ByteRange& r : ranges) {
        const size_t length = static_cast<size_t>(r.length);
        if (!stream) {
            if (vs::SysError e = ReadExactly(h, r.offset, length, dst)) return e;
            dst += length;
            continue;
        }
        for (int64_t end = r.offset + r.length; at < end;) {
            const bool kept = at >= r.offset;
            const size_t n = static_cast<size_t>(std::min<int64_t>(kPiece, (kept ? end : r.offset) - at));
            char* into = kept ? dst + (at - r.offset) : skip.data();
            size_t got = 0;
            if (vs::SysError e = stream->Read(into, n, got)) return e;
            if (got < n)
                return vs::Condition(Cause::Other,
                                     path + " ends before byte " + std::to_string(at + static_cast<int64_t>(n)));
            at += static_cast<int64_t>(n);
        }
        dst += length;
    }
    return {};
}

}  // namespace

vs::SysError ReadHeldPieces(const std::string& path, Codec codec, const std::vector<ByteRange>& held,
                            std::vector<HeldPiece>& pieces) {
    // Pieces apart in the image's order are read together: a compressed image is then
    // decoded once.
    std::vector<ByteRange> ranges;
    bool apart = true;
    for (const HeldPiece& p : pieces) {
        for (const ByteRange& r : HeldBytesInImage(held, p.at, p.length)) {
            apart = apart && (ranges.empty() || ranges.back().offset + ranges.back().length <= r.offset);
            ranges.push_back(r);
        }
    }
    std::string bytes;
    if (apart) {
        bytes.resize(static_cast<size_t>(RangesBytes(ranges)));
        if (vs::SysError e = ReadImageRanges(path, codec, ranges, bytes.data())) return e;
    }
    size_t at = 0;
    std::string one;
    for (HeldPiece& p : pieces) {
        const char* data = bytes.data() + at;
        if (!apart) {
            one.resize(static_cast<size_t>(p.length));
            if (vs::SysError e = ReadImageRanges(path, codec, HeldBytesInImage(held, p.at, p.length), one.data()))
                return e;
            data = one.data();
        }
        p.xxh128 = Xxh128Of(data, static_cast<size_t>(p.length));
        at += static_cast<size_t>(p.length);
    }
    return {};
}

bool ReadHeldRecord(const std::string& imageFile, int64_t length, HeldRecord& record, bool& recorded, Outcome& o,
                    const std::string& data) {
    const std::string name = HeldRecordName(imageFile);
    recorded = vs::PathExists(name);
    if (!recorded) return true;
    const std::string advice = "; move " + name + " away to use " + imageFile +
                               " whole (every byte of it is then written or compared), or put the record made with "
                               "it in its place";
    vs::Handle h;
    const int64_t size = vs::ImageFileSize(name);
    vs::SysError e = vs::OpenImageForRead(name, h);
    if (!e && size < 0) e = vs::Condition(Cause::Other, name + " cannot be sized");
    constexpr int64_t kLargest = 256 << 20;
    if (!e && size > kLargest) e = vs::Condition(Cause::Other, name + " is larger than any record of held ranges");
    std::string text(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
    size_t got = 0;
    if (!e && size > 0) e = vs::ReadAt(h, text.data(), text.size(), 0, got);
    std::string why;
    if (!e && !ParseHeldRecord(text.substr(0, got), record, why))
        e = vs::Condition(Cause::Other, name + " cannot be used: " + why + advice);
    if (!e && length >= 0 && record.length != length)
        e = vs::Condition(Cause::Other, name + " is the record of an image of " + std::to_string(record.length) +
                                            " bytes, but " + imageFile + " holds " + std::to_string(length) + advice);
    if (e) {
        Fail(o, Step::ReadRecord, e);
        return false;
    }
    if (!record.sealed) {
        o.notes.push_back(name + " was written by an earlier version: it has no checksum of its own, so a record "
                                 "cut short or made for another image of the same length is found only once the "
                                 "ranges it lists have been read (and, by a restore, written)");
        return true;
    }
    // Its pieces tie it to the image before anything is written. A compressed image is
    // decoded from its start: only the pieces near it are read (kCheapPieceEnd), and
    // always the first.
    const Codec codec = CodecOf(imageFile);
    std::vector<HeldPiece> pieces;
    for (const HeldPiece& p : record.pieces) {
        const ByteRange last = HeldBytesInImage(record.held, p.at, p.length).back();
        if (codec == Codec::Raw || p.at == 0 || last.offset + last.length <= kCheapPieceEnd) pieces.push_back(p);
    }
    const std::vector<HeldPiece> recordedPieces = pieces;
    if (vs::SysError r = ReadHeldPieces(data.empty() ? imageFile : data, codec, record.held, pieces)) {
        r.message = "reading the pieces of " + imageFile + " that its record " + name + " gives checksums of: " + r.message;
        Fail(o, Step::ReadImage, r);
        return false;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        const HeldPiece& p = pieces[i];
        if (p.xxh128 == recordedPieces[i].xxh128) continue;
        Fail(o, Step::ReadRecord,
             vs::Condition(Cause::Other,
                           name + " is not the record of " + imageFile + ": the " + std::to_string(p.length) +
                               " held bytes at byte " +
                               std::to_string(HeldBytesInImage(record.held, p.at, 1).front().offset) +
                               " of the image do not have the checksum it gives them (it is the record of another "
                               "image, or the image has changed)" + advice));
        return false;
    }
    return true;
}

Outcome CompareImage(const std::string& imageFile, const std::string& drive, ProgressProc onProgress, int blockBytes,
                     PassControl* control) {
    const auto start = Clock::now();
    Outcome o;
    o.image = imageFile;
    o.verifyAsked = true;
    vs::Handle image, volume;
    std::unique_ptr<ImageStream> stream;
    int64_t length = -1;
    if (!CheckBlockSize(blockBytes, o) || !OpenImageData(imageFile, o, image, stream, length) ||
        !CheckVolume(drive, o, &volume))
        return o;
    o.imageBytes = length;
    HeldRecord record;
    bool recorded = false;
    if (!ReadHeldRecord(imageFile, length, record, recorded, o)) return o;
    if (recorded) {
        o.heldRecord = HeldRecordName(imageFile);
        o.heldBytes = RangesBytes(record.held);
    }
    o.blocks = PassBlockCount(recorded ? o.heldBytes : length >= 0 ? length : o.volumeBytes, blockBytes);
    // Each chunk of the image is compared with the volume's bytes at its offset; image
    // bytes past the volume's end must be zero.
    AlignedBuffer b(kPiece, AlignedBuffer::Fill::None), bounce(kPiece + 2 * vs::kIoAlignment, AlignedBuffer::Fill::None),
        zeros(kPiece, AlignedBuffer::Fill::Zeros);
    PassConsumer compare;
    compare.step = Step::ReadVolume;
    compare.take = [&](const char* a, int64_t at, size_t got) -> vs::SysError {
        if (got > b.size) return vs::Condition(Cause::Other, "a chunk larger than the comparison's buffers");
        const size_t onVolume =
            static_cast<size_t>(std::clamp<int64_t>(o.volumeBytes - at, 0, static_cast<int64_t>(got)));
        if (onVolume > 0) {
            size_t vgot = 0;
            vs::SysError e = ReadCovering(volume, b.data, b.size, at, onVolume, bounce.data, vgot);
            if (!e && vgot < onVolume) e = vs::Condition(Cause::DeviceGone, drive + " ended before its size");
            if (e) return e;
        }
        AddDifferences(a, b.data, onVolume, at, o.differingRanges, o.differingBytes);
        AddDifferences(a + onVolume, zeros.data, got - onVolume, at + static_cast<int64_t>(onVolume), o.differingRanges,
                       o.differingBytes);
        return {};
    };
    PassChecksums sums;
    sums.xxh = true;
    sums.segmentTable = false;
    WalkImage(image, stream.get(), length, sums, std::move(compare), blockBytes, onProgress, control, o, record.held);
    if (stream && o.result == PassResult::Completed && length >= 0 && !recorded)
        CheckNothingFollows(*stream, imageFile, length, o);
    if (recorded && o.result == PassResult::Completed && sums.xxh128 != record.xxh128)
        Fail(o, Step::ReadImage,
             vs::Condition(Cause::Other, "the ranges " + imageFile + " holds no longer have the checksum its record " +
                                             o.heldRecord + " gives (" + record.xxh128 + "): the image has changed"));
    if (o.imageBytes < 0 && o.result == PassResult::Completed) o.imageBytes = o.bytesRead;
    if (o.result == PassResult::Completed) o.xxh128 = sums.xxh128;
    Finish(o, start);
    return o;
}

Outcome CheckImageSidecar(const std::string& imageFile, ProgressProc onProgress, int blockBytes,
                          PassControl* control) {
    const auto start = Clock::now();
    Outcome o;
    o.image = imageFile;
    o.verifyAsked = true;
    if (!CheckBlockSize(blockBytes, o)) return o;
    // The checksum file: "HEX  NAME" (or "HEX *NAME"), as sha256sum writes it.
    const std::string sidecar = SidecarName(imageFile);
    o.sidecar = sidecar;
    vs::Handle side;
    if (!CheckSidecarExists(imageFile, o)) return o;
    std::string text(256, '\0');
    size_t got = 0;
    if (vs::SysError e = vs::OpenImageForRead(sidecar, side)) {
        Fail(o, Step::ReadSidecar, e);
        return o;
    }
    if (vs::SysError e = vs::ReadAt(side, text.data(), text.size(), 0, got)) {
        Fail(o, Step::ReadSidecar, e);
        return o;
    }
    text.resize(got);
    // A line for a name with a backslash, a newline or a carriage return starts with a
    // backslash (sha256sum's escaped form).
    if (!text.empty() && text[0] == '\\') text.erase(0, 1);
    const std::string expected = text.substr(0, std::min<size_t>(64, text.size()));
    if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        Fail(o, Step::ReadSidecar,
             vs::Condition(Cause::Other, sidecar + " does not start with a SHA-256 checksum (64 hex digits)"));
        return o;
    }
    if (!CheckSha256(Step::ReadSidecar, o, sidecar)) return o;
    vs::Handle image;
    std::unique_ptr<ImageStream> stream;
    int64_t length = -1;
    if (!OpenImageData(imageFile, o, image, stream, length)) return o;
    o.imageBytes = length;
    // The checksum file covers the file as stored: a raw image's data, a compressed
    // image's compressed bytes (which are decoded through too, so a broken stream is
    // found and placed).
    Sha256 fileHash;
    if (stream) stream->HashFileBytes(&fileHash);
    int64_t fileBytes = 0;
    vs::SizeOf(image, fileBytes);
    const int64_t walk = stream ? length : fileBytes;
    o.blocks = PassBlockCount(walk >= 0 ? walk : fileBytes, blockBytes);
    PassChecksums sums;
    sums.xxh = true;
    sums.segmentTable = false;
    sums.sha = !stream;
    WalkImage(image, stream.get(), walk, sums, {}, blockBytes, onProgress, control, o);
    if (stream && o.result == PassResult::Completed) CheckNothingFollows(*stream, imageFile, walk, o);
    if (o.result != PassResult::Completed) {
        Finish(o, start);
        return o;
    }
    if (o.imageBytes < 0) o.imageBytes = o.bytesRead;
    o.xxh128 = sums.xxh128;
    const std::string actual = stream ? fileHash.Hex() : sums.sha256;
    std::string lower = expected;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!stream) o.sha256 = actual;
    if (actual == lower) {
        o.verified = true;
    } else {
        o.result = PassResult::Differs;
        o.error = vs::Condition(Cause::Other, "the SHA-256 of " + imageFile + " is " + actual + "; " + sidecar +
                                                  " says " + lower);
    }
    Finish(o, start);
    return o;
}

}  // namespace sw
