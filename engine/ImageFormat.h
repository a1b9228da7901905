// The image-format layer beside the block walk: how the volume's bytes are laid into an
// image file and read back out of one.
//
// A raw image (any name not ending in a compressed kind) holds the bytes as they are;
// sparse, its zero stretches are holes the file system allocates nothing for, and the
// file still reads back byte for byte the same. A compressed image (.img.zst, .img.xz,
// .img.gz, .img.bz2) holds them as one stream of that format, written and read as the
// pass goes, never whole in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VolumeServices.h"

namespace sw {

class Sha256;

enum class Codec { Raw, Zstd, Xz, Gzip, Bzip2 };

// The kind of image a name asks for, by its ending: ".zst", ".xz", ".gz", ".bz2", raw
// for anything else.
Codec CodecOf(const std::string& imageName);
// "raw", "zstd", "xz", "gzip", "bzip2".
const char* CodecName(Codec codec);
// Whether this build reads and writes the kind (raw always; compressed kinds where the
// build has their libraries and the system can load them: why says when it cannot).
bool CodecAvailable(Codec codec, std::string* why = nullptr);
// The same as a condition naming the image, in the words the user is told: none where the
// kind can be made (write) or read here.
vs::SysError CodecCondition(Codec codec, const std::string& image, bool write);

// Where a pass writes its chunks: a volume, or an image in one of the formats. Chunks
// come in order, each once, from one thread.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    // Writes the length bytes that belong at offset. unit: a whole number of blocks and
    // sectors, the piece a failing write is narrowed down in. done: the bytes from offset
    // on that are in the target, also after a failure.
    virtual vs::SysError Write(const char* data, int64_t offset, size_t length, size_t unit, size_t& done) = 0;
    // Called once after the last chunk, also after a failure or a cancel, with the bytes
    // that reached the target: ends a compressed stream (complete: every byte of the
    // source is in; otherwise the stream is flushed and left open, as a partial image)
    // and gives a sparse file its exact length.
    virtual vs::SysError Finish(int64_t length, bool complete) = 0;
    // The end of everything the write requests issued so far could have changed, in the
    // target's offsets: after a failure, where the target may differ from what it held
    // before. -1 where the target's offsets are not the data's (a compressed image).
    virtual int64_t ChangedTo() const { return -1; }
    // The bytes the target holds as stored, where they differ from the data's (a
    // compressed image's file size); -1 otherwise.
    virtual int64_t StoredBytes() const { return -1; }
    // The SHA-256 of the bytes as stored, where asked for and where they differ from the
    // data's; empty otherwise. Valid after Finish.
    virtual std::string StoredSha256() { return {}; }
};

// Writes chunks straight to a volume, finding the exact byte where a write fails.
std::unique_ptr<ChunkSink> VolumeSink(const vs::Handle& target);

// Writes an image of `length` bytes into a new, empty file. A raw image is sparse when
// asked: all-zero stretches are skipped and the file gets its length at the end. A
// compressed one is compressed as it is written (zstd on every core, with the length in
// its frame header); hashStored also takes the SHA-256 of the compressed bytes.
// A rescue's raw image: a file that already has the volume's length and is written in
// any order. Sparse, its all-zero pieces are not written (for a file this run made,
// whose every unwritten byte is a hole); its length never changes.
std::unique_ptr<ChunkSink> RescueImageSink(const vs::Handle& file, bool sparse);

std::unique_ptr<ChunkSink> ImageSink(const vs::Handle& file, Codec codec, bool sparse, int64_t length,
                                     bool hashStored);

// The bytes of a compressed image, in order, decoded as they are read.
class ImageStream {
public:
    virtual ~ImageStream() = default;
    // The image's length in bytes of data as its format records it (the sum of zstd's
    // frame content sizes, xz's index), or -1 where it records none (gzip, bzip2, a zstd
    // frame without its size). Found when first asked for, where that takes reading.
    virtual int64_t Length() const { return length_; }
    // Reads the next bytes of data into dst; got is less than length only at the image's
    // end. A corrupt or truncated image is an error naming the offset in the data and in
    // the file where decoding stopped.
    virtual vs::SysError Read(char* dst, size_t length, size_t& got) = 0;
    // Hashes every byte of the file as it is read (verifying an image against the
    // checksum of its file). Set before the first Read.
    virtual void HashFileBytes(Sha256* sha) { fileHash_ = sha; }

protected:
    int64_t length_ = -1;
    Sha256* fileHash_ = nullptr;
};

// A decoder over an open compressed image (its reads are aligned, so a handle opened for
// direct I/O serves too). name: the image's path, for messages.
vs::SysError OpenImageStream(const vs::Handle& file, Codec codec, const std::string& name,
                             std::unique_ptr<ImageStream>& out);

// One kind of image: how a name asks for it, how a file dialog offers it, what its format
// records, and what writes and reads it. The command line's help, both windows' file
// dialogs and the start checks take the kinds from here.
struct ImageKind {
    Codec codec;
    const char* name;    // "raw", "zstd", "xz", "gzip", "bzip2"
    const char* ending;  // what a name of this kind ends with: ".img", ".img.zst", ...
    const char* title;   // "Raw images", "zstd-compressed images", ...
    // Whether the format records the data's length (zstd: where every frame records its
    // size), so that a restore knows the length before it writes.
    bool recordsLength;
    // What writes and what reads it; none where this build has no such codec (its
    // availability on this machine: CodecAvailable).
    std::unique_ptr<ChunkSink> (*makeSink)(const vs::Handle& file, bool sparse, int64_t length, bool hashStored);
    vs::SysError (*openStream)(const vs::Handle& file, const std::string& name, std::unique_ptr<ImageStream>& out);
};

// Every kind of image, raw first.
const std::vector<ImageKind>& ImageKinds();
const ImageKind& KindOf(Codec codec);
// How a file dialog lists a kind: "zstd-compressed images (*.img.zst)".
std::string FilterText(const ImageKind& kind);

// What the file dialogs offer, in order: every kind this build and machine has, then each
// of them. patterns: "*.img *.img.zst ..." (one for a kind); ending: what a name typed
// without one gets under the filter (".img", ".img.zst").
struct ImageFilter {
    std::string text;
    std::string patterns;
    std::string ending;
};
std::vector<ImageFilter> ImageFilters();

// Reads on through a stream and tells whether everything left in it is zero; at is then
// the data offset of the first byte that is not.
vs::SysError RestIsZero(ImageStream& stream, int64_t position, bool& zero, int64_t& at);

}  // namespace sw
