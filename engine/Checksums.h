// Checksums of the bytes a pass moves: XXH3-128 always (fast enough never to limit a
// pass), SHA-256 on request, and one XXH3-64 per segment of the stream, so that a
// read-back that differs can be told where it first differs. Each is fed the bytes in
// order, chunk by chunk, by a stage of its own beside the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Outcome.h"

namespace sw {

// XXH3-128 of a stream, as `xxh128sum` prints it (32 lowercase hex digits).
class Xxh128 {
public:
    Xxh128();
    ~Xxh128();
    Xxh128(const Xxh128&) = delete;
    Xxh128& operator=(const Xxh128&) = delete;
    void Update(const char* data, size_t length);
    std::string Hex() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The XXH3-128 of one buffer, as Xxh128::Hex gives it.
std::string Xxh128Of(const char* data, size_t length);

// SHA-256 of a stream, as `sha256sum` prints it (64 lowercase hex digits). Builds that
// lack a SHA-256 implementation say so through Sha256::Available().
class Sha256 {
public:
    static bool Available();
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const char* data, size_t length);
    std::string Hex();  // ends the stream; call once

private:
    struct State;
    std::unique_ptr<State> state_;
};

// XXH3-64 of each segment of a stream: segments of segmentBytes from offset 0, the last
// one shorter. The table is made once for the whole stream, so feeding it allocates
// nothing.
class SegmentHashes {
public:
    // Segments of at least 64 KiB, and never more than about a million of them.
    static int64_t SegmentBytesFor(int64_t streamBytes);
    SegmentHashes(int64_t streamBytes, int64_t segmentBytes);
    ~SegmentHashes();
    SegmentHashes(const SegmentHashes&) = delete;
    SegmentHashes& operator=(const SegmentHashes&) = delete;
    void Update(const char* data, size_t length);
    // Closes the last, partial segment. The table then holds one hash per segment fed.
    void Finish();
    int64_t SegmentBytes() const { return segmentBytes_; }
    const std::vector<uint64_t>& Table() const { return table_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    int64_t segmentBytes_;
    int64_t fill_ = 0;  // bytes of the current segment fed so far
    std::vector<uint64_t> table_;
};

// The XXH3-64 of one segment, as SegmentHashes computes it.
uint64_t SegmentHash(const char* data, size_t length);

// The first segments at which two tables differ, as byte ranges of a stream of
// streamBytes (a table that ends early differs from there on); at most `limit` of them.
std::vector<ByteRange> DifferingSegments(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                                         int64_t segmentBytes, int64_t streamBytes, size_t limit);

}  // namespace sw
