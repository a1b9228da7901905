#include "ImageFormat.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <new>
#include <thread>

#include "AlignedIo.h"
#include "Checksums.h"

#ifdef SW_HAVE_CODECS
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
// zstd declares its frame-header functions (ZSTD_getFrameHeader) only on request; the
// shared library exports them all the same.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
// bzlib.h includes windows.h on Windows, whose LoadLibrary macro would rename ours.
#undef LoadLibrary

#include "SharedLibrary.h"
#endif

namespace sw {

using Cause = vs::SysError::Cause;

namespace {

bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Sparse images skip all-zero pieces of this size; chunks start at multiples of 4 KiB,
// so every skipped piece covers whole file-system blocks.
constexpr size_t kSparsePiece = 64 << 10;

bool AllZero(const char* p, size_t n) {
    if (n == 0) return true;
    // The first byte decides most pieces of data at once; memcmp against itself shifted
    // by one then checks the rest at memory speed.
    return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

// ---- raw images and volumes

// A volume has all-zero stretches of at least this much zeroed by the device instead of
// written (vs::ZeroRange); shorter ones go with the data around them, in one request.
constexpr size_t kZeroedRunMin = 1 << 20;

class PlainSink : public ChunkSink {
public:
    // sized: a file that has its length already and is written in any order (a
    // rescue's image), whose length nothing here may change.
    PlainSink(const vs::Handle& target, bool sparse, bool isFile, bool sized = false)
        : target_(target), sparse_(sparse), isFile_(isFile), sized_(sized), zeroing_(!isFile) {}

    vs::SysError Write(const char* data, int64_t offset, size_t length, size_t unit, size_t& done) override {
        if (!sparse_ && !zeroing_) {
            Issue(offset, length);
            return WriteFindingFailure(target_, data, offset, length, unit, done);
        }
        // The chunk in stretches of data and all-zero stretches (in whole pieces): a sparse
        // image leaves every zero stretch as a hole; a volume has the long ones zeroed.
        const size_t minZeros = sparse_ ? 1 : kZeroedRunMin;
        auto piece = [&](size_t at) { return std::min(kSparsePiece, length - at); };
        done = 0;
        size_t pos = 0;
        while (pos < length) {
            size_t zeros = pos, zerosEnd = pos;
            for (;;) {
                while (zeros < length && !AllZero(data + zeros, piece(zeros))) zeros += piece(zeros);
                zerosEnd = zeros;
                while (zerosEnd < length && AllZero(data + zerosEnd, piece(zerosEnd))) zerosEnd += piece(zerosEnd);
                if (zerosEnd - zeros >= minZeros) break;
                if (zerosEnd == length) {
                    zeros = zerosEnd = length;  // a short run at the end goes with the data
                    break;
                }
                zeros = zerosEnd;
            }
            if (zeros > pos) {
                size_t wrote = 0;
                Issue(offset + static_cast<int64_t>(pos), zeros - pos);
                vs::SysError e = WriteFindingFailure(target_, data + pos, offset + static_cast<int64_t>(pos),
                                                     zeros - pos, unit, wrote);
                done = pos + wrote;
                if (e) return e;
            }
            done = zeros;
            if (zerosEnd > zeros && !sparse_) {
                const int64_t at = offset + static_cast<int64_t>(zeros);
                Issue(at, zerosEnd - zeros);
                if (!zeroing_ || !vs::ZeroRange(target_, at, static_cast<int64_t>(zerosEnd - zeros))) {
                    // Where the device cannot zero (or zeroing failed), the zeros are
                    // written, which also finds a sector that does not take them.
                    zeroing_ = false;
                    size_t wrote = 0;
                    vs::SysError e = WriteFindingFailure(target_, data + zeros, at, zerosEnd - zeros, unit, wrote);
                    done = zeros + wrote;
                    if (e) return e;
                }
            }
            done = zerosEnd;
            pos = zerosEnd;
        }
        // A chunk that ends in a hole still makes the file that long, so that the file
        // always holds every byte counted so far (an interrupted image included).
        if (isFile_ && !sized_ && length > 0 && AllZero(data + length - 1, 1)) {
            const size_t tail = (length - 1) / kSparsePiece * kSparsePiece;
            if (AllZero(data + tail, length - tail)) {
                if (vs::SysError e = vs::SetLength(target_, offset + static_cast<int64_t>(length))) {
                    done = tail;
                    return e;
                }
            }
        }
        return {};
    }

    vs::SysError Finish(int64_t length, bool) override {
        // A file that ends in a hole, or stopped after one, gets its length here; a
        // sparse file's bytes then read as the volume's up to the last one counted. A
        // file written over some ranges only gets the source's length past the last.
        if (!isFile_ || sized_ || (!sparse_ && length <= reach_)) return {};
        return vs::SetLength(target_, length);
    }

    int64_t ChangedTo() const override { return reach_; }

private:
    // Counts a request about to be issued for [at, at + length): its bytes, and the rest
    // of a last partial sector, which WriteCovering writes back whole.
    void Issue(int64_t at, size_t length) {
        const int64_t ss = std::max<int64_t>(target_.SectorSize(), 1);
        reach_ = std::max(reach_, (at + static_cast<int64_t>(length) + ss - 1) / ss * ss);
    }

    const vs::Handle& target_;
    bool sparse_;
    bool isFile_;
    bool sized_;
    bool zeroing_;  // a volume's device zeroes long zero stretches, until it once cannot
    int64_t reach_ = 0;
};

#ifdef SW_HAVE_CODECS

// ---- the codec libraries, each loaded when an image of its kind is first made or read

#define SW_ZSTD_FUNCTIONS(X)                                                                                 \
    X(ZSTD_createCCtx) X(ZSTD_freeCCtx) X(ZSTD_CCtx_setParameter) X(ZSTD_CCtx_setPledgedSrcSize)              \
    X(ZSTD_compressStream2) X(ZSTD_createDStream) X(ZSTD_freeDStream) X(ZSTD_initDStream) X(ZSTD_decompressStream) \
    X(ZSTD_getFrameContentSize) X(ZSTD_getFrameHeader) X(ZSTD_isError) X(ZSTD_getErrorName)
#define SW_LZMA_FUNCTIONS(X)                                                                          \
    X(lzma_code) X(lzma_end) X(lzma_easy_encoder) X(lzma_stream_encoder_mt) X(lzma_stream_decoder) \
    X(lzma_file_info_decoder) X(lzma_index_end) X(lzma_index_uncompressed_size)
#define SW_ZLIB_FUNCTIONS(X) \
    X(deflateInit2_) X(deflate) X(deflateEnd) X(inflateInit2_) X(inflate) X(inflateEnd) X(inflateReset)
#define SW_BZIP2_FUNCTIONS(X)                                                                        \
    X(BZ2_bzCompressInit) X(BZ2_bzCompress) X(BZ2_bzCompressEnd) X(BZ2_bzDecompressInit) X(BZ2_bzDecompress) \
    X(BZ2_bzDecompressEnd)
SW_DECLARE_LIBRARY(ZstdApi, SW_ZSTD_FUNCTIONS)
SW_DECLARE_LIBRARY(LzmaApi, SW_LZMA_FUNCTIONS)
SW_DECLARE_LIBRARY(ZlibApi, SW_ZLIB_FUNCTIONS)
SW_DECLARE_LIBRARY(Bzip2Api, SW_BZIP2_FUNCTIONS)

constexpr const char* kZstdLibrary = "libzstd.so.1";
constexpr const char* kLzmaLibrary = "liblzma.so.5";
constexpr const char* kZlibLibrary = "libz.so.1";
constexpr const char* kBzip2Library = "libbz2.so.1.0";

// Loads the library a codec needs; false, with the loader's message, when it cannot.
bool LoadCodec(Codec codec, std::string& why) {
    switch (codec) {
        case Codec::Raw: return true;
        case Codec::Zstd: return LoadLibrary<ZstdApi>(kZstdLibrary, why) != nullptr;
        case Codec::Xz: return LoadLibrary<LzmaApi>(kLzmaLibrary, why) != nullptr;
        case Codec::Gzip: return LoadLibrary<ZlibApi>(kZlibLibrary, why) != nullptr;
        case Codec::Bzip2: return LoadLibrary<Bzip2Api>(kBzip2Library, why) != nullptr;
    }
    return false;
}

// A codec's functions, once LoadCodec said it loaded (every sink and stream is made after).
const ZstdApi& Zstd() { return LoadedLibrary<ZstdApi>(kZstdLibrary); }
const LzmaApi& Lzma() { return LoadedLibrary<LzmaApi>(kLzmaLibrary); }
const ZlibApi& Zlib() { return LoadedLibrary<ZlibApi>(kZlibLibrary); }
const Bzip2Api& Bzip2() { return LoadedLibrary<Bzip2Api>(kBzip2Library); }

// ---- compressed images: writing

// The common part of every compressing sink: an output buffer written to the file in
// order, counted, and hashed where asked.
class CompressedSink : public ChunkSink {
public:
    CompressedSink(const vs::Handle& file, bool hashStored) : file_(file), out_(kOutBytes, AlignedBuffer::Fill::None) {
        if (hashStored) sha_ = std::make_unique<Sha256>();
    }

    vs::SysError Write(const char* data, int64_t offset, size_t length, size_t, size_t& done) override {
        done = 0;
        // A pass over some ranges of its source (the used space) leaves gaps: the stream
        // holds zeros there, as a raw image's holes read.
        if (vs::SysError e = ZerosTo(offset)) return e;
        next_ = offset + static_cast<int64_t>(length);
        if (vs::SysError e = Compress(data, length)) {
            failed_ = true;
            if (e.message.find("byte") == std::string::npos)
                e.message += " (at byte " + std::to_string(offset) + " of the data)";
            return e;
        }
        done = length;
        return {};
    }

    vs::SysError Finish(int64_t length, bool complete) override {
        if (failed_) return {};
        if (complete) {
            if (vs::SysError e = ZerosTo(length)) return e;
        }
        vs::SysError e = End(complete);
        if (sha_) storedSha_ = sha_->Hex();
        return e;
    }

    int64_t StoredBytes() const override { return stored_; }
    std::string StoredSha256() override { return storedSha_; }

protected:
    static constexpr size_t kOutBytes = 1 << 20;
    virtual vs::SysError Compress(const char* data, size_t length) = 0;
    virtual vs::SysError End(bool complete) = 0;

    // Writes the first n bytes of the output buffer after what the file holds.
    vs::SysError Emit(size_t n) {
        if (n == 0) return {};
        size_t done = 0;
        vs::SysError e = vs::WriteAt(file_, out_.data, n, stored_, done);
        if (sha_) sha_->Update(out_.data, done);
        stored_ += static_cast<int64_t>(done);
        return e;
    }
    static vs::SysError CodecError(const char* codec, const std::string& what) {
        return vs::Condition(Cause::Other, std::string(codec) + " compression failed: " + what);
    }

    const vs::Handle& file_;
    AlignedBuffer out_;

private:
    vs::SysError ZerosTo(int64_t offset) {
        static const std::vector<char> zeros(1 << 20, 0);
        while (next_ < offset) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(offset - next_, static_cast<int64_t>(zeros.size())));
            if (vs::SysError e = Compress(zeros.data(), n)) {
                failed_ = true;
                return e;
            }
            next_ += static_cast<int64_t>(n);
        }
        return {};
    }

    std::unique_ptr<Sha256> sha_;
    std::string storedSha_;
    int64_t stored_ = 0;
    int64_t next_ = 0;  // the data offset the stream has reached
    bool failed_ = false;
};

unsigned Workers() { return std::max(1u, std::thread::hardware_concurrency()); }

class ZstdSink : public CompressedSink {
public:
    ZstdSink(const vs::Handle& file, int64_t length, bool hashStored) : CompressedSink(file, hashStored) {
        cctx_ = Zstd().ZSTD_createCCtx();
        if (!cctx_) throw std::bad_alloc();
        Zstd().ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
        Zstd().ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
        // Every core compresses; a library built without threads compresses on this one.
        Zstd().ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, static_cast<int>(Workers()));
        // The frame records the image's length, so a restore knows it before writing.
        Zstd().ZSTD_CCtx_setPledgedSrcSize(cctx_, static_cast<unsigned long long>(length));
    }
    ~ZstdSink() override { Zstd().ZSTD_freeCCtx(cctx_); }

protected:
    vs::SysError Compress(const char* data, size_t length) override {
        ZSTD_inBuffer in{data, length, 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer ob{out_.data, out_.size, 0};
            const size_t r = Zstd().ZSTD_compressStream2(cctx_, &ob, &in, ZSTD_e_continue);
            if (Zstd().ZSTD_isError(r)) return CodecError("zstd", Zstd().ZSTD_getErrorName(r));
            if (vs::SysError e = Emit(ob.pos)) return e;
        }
        return {};
    }
    vs::SysError End(bool complete) override {
        // A frame that stopped short of its recorded length cannot be ended: it is
        // flushed, so a partial image holds every byte read, and stays open.
        const ZSTD_EndDirective mode = complete ? ZSTD_e_end : ZSTD_e_flush;
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            ZSTD_outBuffer ob{out_.data, out_.size, 0};
            const size_t r = Zstd().ZSTD_compressStream2(cctx_, &ob, &in, mode);
            if (Zstd().ZSTD_isError(r)) return CodecError("zstd", Zstd().ZSTD_getErrorName(r));
            if (vs::SysError e = Emit(ob.pos)) return e;
            if (r == 0) return {};
        }
    }

private:
    ZSTD_CCtx* cctx_ = nullptr;
};

class XzSink : public CompressedSink {
public:
    XzSink(const vs::Handle& file, bool hashStored) : CompressedSink(file, hashStored) {
        lzma_mt mt{};
        mt.threads = Workers();
        mt.preset = LZMA_PRESET_DEFAULT;
        mt.check = LZMA_CHECK_CRC64;
        if (Lzma().lzma_stream_encoder_mt(&s_, &mt) != LZMA_OK &&
            Lzma().lzma_easy_encoder(&s_, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64) != LZMA_OK)
            throw std::bad_alloc();
    }
    ~XzSink() override { Lzma().lzma_end(&s_); }

protected:
    vs::SysError Compress(const char* data, size_t length) override {
        s_.next_in = reinterpret_cast<const uint8_t*>(data);
        s_.avail_in = length;
        while (s_.avail_in > 0) {
            if (vs::SysError e = Step(LZMA_RUN, nullptr)) return e;
        }
        return {};
    }
    vs::SysError End(bool) override {
        // The index records the length actually written, so a partial image ends as a
        // whole stream too.
        bool ended = false;
        while (!ended) {
            if (vs::SysError e = Step(LZMA_FINISH, &ended)) return e;
        }
        return {};
    }

private:
    vs::SysError Step(lzma_action action, bool* ended) {
        s_.next_out = reinterpret_cast<uint8_t*>(out_.data);
        s_.avail_out = out_.size;
        const lzma_ret r = Lzma().lzma_code(&s_, action);
        if (r != LZMA_OK && r != LZMA_STREAM_END) return CodecError("xz", "liblzma error " + std::to_string(r));
        if (ended) *ended = r == LZMA_STREAM_END;
        return Emit(out_.size - s_.avail_out);
    }
    lzma_stream s_ = LZMA_STREAM_INIT;
};

class GzipSink : public CompressedSink {
public:
    GzipSink(const vs::Handle& file, bool hashStored) : CompressedSink(file, hashStored) {
        if (Zlib().deflateInit2_(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
            throw std::bad_alloc();
    }
    ~GzipSink() override { Zlib().deflateEnd(&z_); }

protected:
    vs::SysError Compress(const char* data, size_t length) override {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(length);
        while (z_.avail_in > 0) {
            int r = 0;
            if (vs::SysError e = Step(Z_NO_FLUSH, r)) return e;
        }
        return {};
    }
    vs::SysError End(bool) override {
        int r = Z_OK;
        while (r != Z_STREAM_END) {
            if (vs::SysError e = Step(Z_FINISH, r)) return e;
        }
        return {};
    }

private:
    vs::SysError Step(int flush, int& r) {
        z_.next_out = reinterpret_cast<Bytef*>(out_.data);
        z_.avail_out = static_cast<uInt>(out_.size);
        r = Zlib().deflate(&z_, flush);
        if (r == Z_STREAM_ERROR) return CodecError("gzip", "zlib stream error");
        return Emit(out_.size - z_.avail_out);
    }
    z_stream z_{};
};

class Bzip2Sink : public CompressedSink {
public:
    Bzip2Sink(const vs::Handle& file, bool hashStored) : CompressedSink(file, hashStored) {
        if (Bzip2().BZ2_bzCompressInit(&b_, 9, 0, 0) != BZ_OK) throw std::bad_alloc();
    }
    ~Bzip2Sink() override { Bzip2().BZ2_bzCompressEnd(&b_); }

protected:
    vs::SysError Compress(const char* data, size_t length) override {
        b_.next_in = const_cast<char*>(data);
        b_.avail_in = static_cast<unsigned>(length);
        while (b_.avail_in > 0) {
            int r = 0;
            if (vs::SysError e = Step(BZ_RUN, r)) return e;
        }
        return {};
    }
    vs::SysError End(bool) override {
        int r = BZ_FINISH_OK;
        while (r != BZ_STREAM_END) {
            if (vs::SysError e = Step(BZ_FINISH, r)) return e;
        }
        return {};
    }

private:
    vs::SysError Step(int action, int& r) {
        b_.next_out = out_.data;
        b_.avail_out = static_cast<unsigned>(out_.size);
        r = Bzip2().BZ2_bzCompress(&b_, action);
        if (r < 0) return CodecError("bzip2", "libbz2 error " + std::to_string(r));
        return Emit(out_.size - b_.avail_out);
    }
    bz_stream b_{};
};

// ---- compressed images: reading

// Reads a file from its start in aligned pieces, hashing them where asked.
class FileInput {
public:
    explicit FileInput(const vs::Handle& file) : file_(file), buf_(kPiece, AlignedBuffer::Fill::None) {}
    // The next piece; n is 0 at the end of the file.
    vs::SysError Next(const char*& data, size_t& n, Sha256* hash) {
        n = 0;
        data = buf_.data;
        if (ended_) return {};
        vs::SysError e = vs::ReadAt(file_, buf_.data, kPiece, position_, n);
        if (e) return e;
        if (n < kPiece) ended_ = true;
        if (hash) hash->Update(buf_.data, n);
        position_ += static_cast<int64_t>(n);
        return {};
    }
    int64_t Position() const { return position_; }
    bool Ended() const { return ended_; }
    // Hashes what was fetched before a hash was asked for: at most the first piece,
    // which is still in the buffer.
    void HashFetched(Sha256& hash) const {
        if (position_ <= static_cast<int64_t>(kPiece)) hash.Update(buf_.data, static_cast<size_t>(position_));
    }

private:
    static constexpr size_t kPiece = 1 << 20;
    const vs::Handle& file_;
    AlignedBuffer buf_;
    int64_t position_ = 0;
    bool ended_ = false;
};

// The common part of every decoder: the input, the counts and the wording of a failure.
class DecodingStream : public ImageStream {
public:
    DecodingStream(const vs::Handle& file, std::string name, const char* codec)
        : in_(file), name_(std::move(name)), codec_(codec) {}

    vs::SysError Read(char* dst, size_t length, size_t& got) override {
        got = 0;
        if (error_) return error_;
        vs::SysError e = Decode(dst, length, got);
        produced_ += static_cast<int64_t>(got);
        if (e) error_ = e;
        return e;
    }

    void HashFileBytes(Sha256* sha) override {
        fileHash_ = sha;
        if (sha) in_.HashFetched(*sha);  // a decoder that read its header already
    }

protected:
    virtual vs::SysError Decode(char* dst, size_t length, size_t& got) = 0;

    // Fetches the next piece of the file; n is 0 at its end.
    vs::SysError Fetch(const char*& data, size_t& n) {
        vs::SysError e = in_.Next(data, n, fileHash_);
        if (e) e.message = name_ + ": " + e.message;
        return e;
    }
    // A corrupt or truncated stream, named with where decoding stopped. pending: bytes of
    // the file fetched but not yet taken by the decoder; got: data decoded in this call.
    vs::SysError Corrupt(const std::string& what, size_t pending, size_t got) const {
        return vs::Condition(Cause::Other, name_ + " is not a whole " + codec_ + " image: " + what + " (at byte " +
                                               std::to_string(produced_ + static_cast<int64_t>(got)) +
                                               " of its data, byte " +
                                               std::to_string(in_.Position() - static_cast<int64_t>(pending)) +
                                               " of the file)");
    }
    bool InputEnded() const { return in_.Ended(); }

private:
    FileInput in_;
    std::string name_;
    const char* codec_;
    int64_t produced_ = 0;
    vs::SysError error_;
};

// Bytes of a file read from where they are asked for, a few sectors at a time: walking
// a zstd image's headers takes a few bytes every block, and skips the rest.
class HeaderReader {
public:
    HeaderReader(const vs::Handle& file, int64_t fileBytes)
        : file_(file), fileBytes_(fileBytes), buf_(kPiece, AlignedBuffer::Fill::None) {}
    // The bytes at `at` and after, at least need of them unless the file ends first
    // (have says how many); nullptr past its end or where it cannot be read.
    const unsigned char* At(int64_t at, size_t need, size_t& have) {
        have = 0;
        if (at >= fileBytes_) return nullptr;
        const int64_t end = start_ + static_cast<int64_t>(held_);
        if (at < start_ || (at + static_cast<int64_t>(need) > end && end < fileBytes_)) {
            start_ = at / static_cast<int64_t>(vs::kIoAlignment) * static_cast<int64_t>(vs::kIoAlignment);
            held_ = 0;
            if (vs::ReadAt(file_, buf_.data, kPiece, start_, held_)) return nullptr;
        }
        const int64_t skip = at - start_;
        have = skip < static_cast<int64_t>(held_) ? held_ - static_cast<size_t>(skip) : 0;
        return reinterpret_cast<const unsigned char*>(buf_.data) + skip;
    }

private:
    // Two sectors: a header that starts at a sector's last byte still fits.
    static constexpr size_t kPiece = 2 * vs::kIoAlignment;
    const vs::Handle& file_;
    int64_t fileBytes_;
    AlignedBuffer buf_;
    int64_t start_ = 0;
    size_t held_ = 0;
};

// The data length a zstd image's frames record: the sum of their content sizes when
// every data frame records one, or -1. Reads headers only: each frame's, then the 3-byte
// header of each of its blocks (last-block bit, type, size), stepping over the blocks'
// contents and the frame's checksum; skippable frames (parallel compressors write them)
// give their size in their header. An image whose frames do not lead exactly to the end
// of the file is -1 as well: its decoder then finds and names what is wrong.
int64_t ZstdLength(const vs::Handle& file) {
    int64_t fileBytes = 0;
    if (vs::SizeOf(file, fileBytes)) return -1;
    HeaderReader in(file, fileBytes);
    int64_t position = 0;
    uint64_t length = 0;
    while (position < fileBytes) {
        size_t have = 0;
        const unsigned char* p = in.At(position, ZSTD_FRAMEHEADERSIZE_MAX, have);
        ZSTD_frameHeader frame{};
        if (!p || Zstd().ZSTD_getFrameHeader(&frame, p, have) != 0) return -1;
        if (frame.frameType == ZSTD_skippableFrame) {
            // Its header is the magic number and the size (the library reports no
            // header size for it).
            position += ZSTD_SKIPPABLEHEADERSIZE + static_cast<int64_t>(frame.frameContentSize);
            continue;
        }
        // One frame without its size leaves the image's length unknown: no need to read on.
        if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
            frame.frameContentSize > static_cast<uint64_t>(INT64_MAX) - length)
            return -1;
        length += frame.frameContentSize;
        position += frame.headerSize;
        for (bool last = false; !last;) {
            p = in.At(position, 3, have);
            if (!p || have < 3) return -1;
            const uint32_t header = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
            last = (header & 1) != 0;
            const uint32_t type = (header >> 1) & 3;  // raw, RLE (one byte stored), compressed, reserved
            const uint32_t size = header >> 3;
            if (type == 3 || size > frame.blockSizeMax) return -1;
            position += 3 + (type == 1 ? 1 : size);
        }
        if (frame.checksumFlag) position += 4;
    }
    return position == fileBytes ? static_cast<int64_t>(length) : -1;
}

// Decodes every frame of the file in turn, as `zstd -dc` does: several concatenated, and
// the skippable frames between them, are one image.
class ZstdStream : public DecodingStream {
public:
    ZstdStream(const vs::Handle& file, const std::string& name) : DecodingStream(file, name, "zstd"), file_(file) {
        ds_ = Zstd().ZSTD_createDStream();
        if (!ds_) throw std::bad_alloc();
        Zstd().ZSTD_initDStream(ds_);
    }
    ~ZstdStream() override { Zstd().ZSTD_freeDStream(ds_); }

    // Reads the first piece, which must start with a frame.
    vs::SysError Start() {
        const char* data = nullptr;
        size_t n = 0;
        if (vs::SysError e = Fetch(data, n)) return e;
        in_ = {data, n, 0};
        eof_ = n == 0;
        // The library's own test, which also knows the older frame formats it reads.
        if (Zstd().ZSTD_getFrameContentSize(data, n) == ZSTD_CONTENTSIZE_ERROR)
            return Corrupt("no zstd frame at its start", n, 0);
        return {};
    }

    // Walked when asked for: a read-back or a second decoder that knows the length
    // already reads no headers (on a handle opened for direct I/O each block's header is
    // a read from the device).
    int64_t Length() const override {
        if (!walked_) {
            walkedLength_ = ZstdLength(file_);
            walked_ = true;
        }
        return walkedLength_;
    }

protected:
    vs::SysError Decode(char* dst, size_t length, size_t& got) override {
        while (got < length) {
            if (in_.pos == in_.size && !eof_) {
                const char* data = nullptr;
                size_t n = 0;
                if (vs::SysError e = Fetch(data, n)) return e;
                in_ = {data, n, 0};
                eof_ = n == 0;
            }
            const size_t before = in_.pos;
            ZSTD_outBuffer ob{dst + got, length - got, 0};
            const size_t r = Zstd().ZSTD_decompressStream(ds_, &ob, &in_);
            if (Zstd().ZSTD_isError(r)) return Corrupt(Zstd().ZSTD_getErrorName(r), in_.size - in_.pos, got);
            got += ob.pos;
            const bool progress = ob.pos > 0 || in_.pos > before;
            if (progress) midFrame_ = r != 0;
            if (!progress && in_.pos == in_.size && eof_) {
                if (midFrame_) return Corrupt("it ends in the middle of a frame (truncated)", 0, got);
                break;
            }
        }
        return {};
    }

private:
    const vs::Handle& file_;
    mutable bool walked_ = false;
    mutable int64_t walkedLength_ = -1;
    ZSTD_DStream* ds_ = nullptr;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool eof_ = false;
    bool midFrame_ = false;
};

// The data length an xz file's index records, or -1. Reads the stream's header, then
// its footer and index at the end of the file.
int64_t XzLength(const vs::Handle& file) {
    int64_t fileBytes = 0;
    if (vs::SizeOf(file, fileBytes)) return -1;
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    if (Lzma().lzma_file_info_decoder(&s, &index, UINT64_MAX, static_cast<uint64_t>(fileBytes)) != LZMA_OK) return -1;
    constexpr size_t kPiece = 64 << 10;
    AlignedBuffer buf(kPiece, AlignedBuffer::Fill::None);
    AlignedBuffer bounce(kPiece + 2 * vs::kIoAlignment, AlignedBuffer::Fill::None);
    int64_t position = 0;
    int64_t length = -1;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        if (s.avail_in == 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, fileBytes - position));
            size_t got = 0;
            if (want == 0 || ReadCovering(file, buf.data, 0, position, want, bounce.data, got) || got == 0) break;
            s.next_in = reinterpret_cast<const uint8_t*>(buf.data);
            s.avail_in = got;
            position += static_cast<int64_t>(got);
        }
        const lzma_ret r = Lzma().lzma_code(&s, LZMA_RUN);
        if (r == LZMA_SEEK_NEEDED) {
            position = static_cast<int64_t>(s.seek_pos);
            s.avail_in = 0;
            continue;
        }
        if (r == LZMA_STREAM_END) {
            length = static_cast<int64_t>(Lzma().lzma_index_uncompressed_size(index));
            break;
        }
        if (r != LZMA_OK) break;
    }
    if (index) Lzma().lzma_index_end(index, nullptr);
    Lzma().lzma_end(&s);
    return length;
}

class XzStream : public DecodingStream {
public:
    XzStream(const vs::Handle& file, const std::string& name) : DecodingStream(file, name, "xz") {
        if (Lzma().lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) throw std::bad_alloc();
        length_ = XzLength(file);
    }
    ~XzStream() override { Lzma().lzma_end(&s_); }

protected:
    vs::SysError Decode(char* dst, size_t length, size_t& got) override {
        while (got < length && !ended_) {
            if (s_.avail_in == 0 && !eof_) {
                const char* data = nullptr;
                size_t n = 0;
                if (vs::SysError e = Fetch(data, n)) return e;
                s_.next_in = reinterpret_cast<const uint8_t*>(data);
                s_.avail_in = n;
                eof_ = n == 0 || InputEnded();
            }
            s_.next_out = reinterpret_cast<uint8_t*>(dst + got);
            s_.avail_out = length - got;
            const lzma_ret r = Lzma().lzma_code(&s_, eof_ ? LZMA_FINISH : LZMA_RUN);
            got = length - s_.avail_out;
            if (r == LZMA_STREAM_END) {
                ended_ = true;
            } else if (r == LZMA_BUF_ERROR && eof_) {
                return Corrupt("it ends in the middle of its stream (truncated)", s_.avail_in, got);
            } else if (r != LZMA_OK) {
                return Corrupt(r == LZMA_DATA_ERROR     ? "its compressed data is corrupt"
                               : r == LZMA_FORMAT_ERROR ? "it is not in the xz format"
                               : r == LZMA_OPTIONS_ERROR ? "it uses options this build cannot read"
                                                         : "liblzma error " + std::to_string(r),
                               s_.avail_in, got);
            }
        }
        return {};
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool eof_ = false;
    bool ended_ = false;
};

class GzipStream : public DecodingStream {
public:
    GzipStream(const vs::Handle& file, const std::string& name) : DecodingStream(file, name, "gzip") {
        if (Zlib().inflateInit2_(&z_, 16 + MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
            throw std::bad_alloc();
    }
    ~GzipStream() override { Zlib().inflateEnd(&z_); }

protected:
    vs::SysError Decode(char* dst, size_t length, size_t& got) override {
        while (got < length) {
            if (z_.avail_in == 0 && !eof_) {
                const char* data = nullptr;
                size_t n = 0;
                if (vs::SysError e = Fetch(data, n)) return e;
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
                z_.avail_in = static_cast<uInt>(n);
                eof_ = n == 0;
            }
            if (memberEnded_) {
                if (z_.avail_in == 0 && eof_) break;  // the last member ended with the file
                if (z_.avail_in == 0) continue;
                Zlib().inflateReset(&z_);  // another member follows, as `cat a.gz b.gz` makes
                memberEnded_ = false;
            }
            const size_t room = std::min<size_t>(length - got, 1u << 30);
            z_.next_out = reinterpret_cast<Bytef*>(dst + got);
            z_.avail_out = static_cast<uInt>(room);
            const uInt inBefore = z_.avail_in;
            const int r = Zlib().inflate(&z_, Z_NO_FLUSH);
            got += room - z_.avail_out;
            if (r == Z_STREAM_END) {
                memberEnded_ = true;
            } else if (r == Z_BUF_ERROR || (r == Z_OK && z_.avail_out == room && z_.avail_in == inBefore)) {
                if (eof_ && z_.avail_in == 0) return Corrupt("it ends in the middle of its stream (truncated)", 0, got);
            } else if (r != Z_OK) {
                return Corrupt(z_.msg ? z_.msg : "zlib error " + std::to_string(r), z_.avail_in, got);
            }
        }
        return {};
    }

private:
    z_stream z_{};
    bool eof_ = false;
    bool memberEnded_ = false;
};

class Bzip2Stream : public DecodingStream {
public:
    Bzip2Stream(const vs::Handle& file, const std::string& name) : DecodingStream(file, name, "bzip2") {
        if (Bzip2().BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) throw std::bad_alloc();
    }
    ~Bzip2Stream() override { Bzip2().BZ2_bzDecompressEnd(&b_); }

protected:
    vs::SysError Decode(char* dst, size_t length, size_t& got) override {
        while (got < length) {
            if (b_.avail_in == 0 && !eof_) {
                const char* data = nullptr;
                size_t n = 0;
                if (vs::SysError e = Fetch(data, n)) return e;
                b_.next_in = const_cast<char*>(data);
                b_.avail_in = static_cast<unsigned>(n);
                eof_ = n == 0;
            }
            if (streamEnded_) {
                if (b_.avail_in == 0 && eof_) break;
                if (b_.avail_in == 0) continue;
                // Another stream follows, as parallel compressors write.
                Bzip2().BZ2_bzDecompressEnd(&b_);
                b_.bzalloc = nullptr;
                b_.bzfree = nullptr;
                b_.opaque = nullptr;
                char* next = b_.next_in;
                const unsigned avail = b_.avail_in;
                if (Bzip2().BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) return Corrupt("libbz2 cannot start", avail, got);
                b_.next_in = next;
                b_.avail_in = avail;
                streamEnded_ = false;
            }
            const size_t room = std::min<size_t>(length - got, 1u << 30);
            b_.next_out = dst + got;
            b_.avail_out = static_cast<unsigned>(room);
            const unsigned inBefore = b_.avail_in;
            const int r = Bzip2().BZ2_bzDecompress(&b_);
            got += room - b_.avail_out;
            if (r == BZ_STREAM_END) {
                streamEnded_ = true;
            } else if (r == BZ_OK) {
                if (eof_ && b_.avail_in == 0 && b_.avail_out == room && inBefore == 0)
                    return Corrupt("it ends in the middle of its stream (truncated)", 0, got);
            } else {
                return Corrupt(r == BZ_DATA_ERROR_MAGIC ? "it is not in the bzip2 format"
                                                        : "its compressed data is corrupt (libbz2 error " +
                                                              std::to_string(r) + ")",
                               b_.avail_in, got);
            }
        }
        return {};
    }

private:
    bz_stream b_{};
    bool eof_ = false;
    bool streamEnded_ = false;
};

#endif  // SW_HAVE_CODECS

}  // namespace

namespace {

#ifdef SW_HAVE_CODECS
template <class Sink>
std::unique_ptr<ChunkSink> MakeSink(const vs::Handle& file, bool, int64_t length, bool hashStored) {
    if constexpr (std::is_constructible_v<Sink, const vs::Handle&, int64_t, bool>)
        return std::make_unique<Sink>(file, length, hashStored);
    else
        return std::make_unique<Sink>(file, hashStored);
}

template <class Stream>
vs::SysError OpenStream(const vs::Handle& file, const std::string& name, std::unique_ptr<ImageStream>& out) {
    auto s = std::make_unique<Stream>(file, name);
    if constexpr (requires { s->Start(); }) {
        if (vs::SysError e = s->Start()) return e;
    }
    out = std::move(s);
    return {};
}
#define SW_CODEC(Sink, Stream) MakeSink<Sink>, OpenStream<Stream>
#else
#define SW_CODEC(Sink, Stream) nullptr, nullptr
#endif

std::unique_ptr<ChunkSink> MakeRawSink(const vs::Handle& file, bool sparse, int64_t, bool) {
    return std::make_unique<PlainSink>(file, sparse, true);
}

}  // namespace

const std::vector<ImageKind>& ImageKinds() {
    static const std::vector<ImageKind> kinds = {
        {Codec::Raw, "raw", ".img", "Raw images", true, MakeRawSink, nullptr},
        {Codec::Zstd, "zstd", ".img.zst", "zstd-compressed images", true, SW_CODEC(ZstdSink, ZstdStream)},
        {Codec::Xz, "xz", ".img.xz", "xz-compressed images", true, SW_CODEC(XzSink, XzStream)},
        {Codec::Gzip, "gzip", ".img.gz", "gzip-compressed images", false, SW_CODEC(GzipSink, GzipStream)},
        {Codec::Bzip2, "bzip2", ".img.bz2", "bzip2-compressed images", false, SW_CODEC(Bzip2Sink, Bzip2Stream)},
    };
    return kinds;
}

const ImageKind& KindOf(Codec codec) {
    for (const ImageKind& k : ImageKinds())
        if (k.codec == codec) return k;
    return ImageKinds().front();
}

std::string FilterText(const ImageKind& kind) { return std::string(kind.title) + " (*" + kind.ending + ")"; }

std::vector<ImageFilter> ImageFilters() {
    std::vector<ImageFilter> each;
    std::string all;
    for (const ImageKind& k : ImageKinds()) {
        if (!CodecAvailable(k.codec)) continue;
        const std::string pattern = std::string("*") + k.ending;
        all += (all.empty() ? "" : " ") + pattern;
        each.push_back({FilterText(k), pattern, k.ending});
    }
    std::vector<ImageFilter> filters = {{"Images (" + all + ")", all, KindOf(Codec::Raw).ending}};
    filters.insert(filters.end(), each.begin(), each.end());
    return filters;
}

Codec CodecOf(const std::string& imageName) {
    // A compressed kind is asked for by its format's ending (".zst"), with or without the
    // ".img" before it; anything else is raw.
    for (const ImageKind& k : ImageKinds()) {
        const std::string ending = k.ending;
        if (k.codec != Codec::Raw && EndsWith(imageName, ending.substr(ending.rfind('.')).c_str())) return k.codec;
    }
    return Codec::Raw;
}

const char* CodecName(Codec codec) { return KindOf(codec).name; }

bool CodecAvailable(Codec codec, std::string* why) {
#ifdef SW_HAVE_CODECS
    std::string failure;
    const bool loaded = LoadCodec(codec, failure);
    if (why) *why = failure;
    return loaded;
#else
    if (why) why->clear();
    return codec == Codec::Raw;
#endif
}

vs::SysError CodecCondition(Codec codec, const std::string& image, bool write) {
    std::string why;
    if (CodecAvailable(codec, &why)) return {};
    return vs::Condition(Cause::WrongKind,
                         image + ": " + CodecName(codec) +
                             (why.empty() ? "-compressed images are not supported by this build of Sectorwise; use a "
                                            "raw .img image, or the Linux build"
                                          : std::string("-compressed images cannot be ") + (write ? "made" : "read") +
                                                " here: " + why));
}

std::unique_ptr<ChunkSink> VolumeSink(const vs::Handle& target) {
    return std::make_unique<PlainSink>(target, false, false);
}

std::unique_ptr<ChunkSink> RescueImageSink(const vs::Handle& file, bool sparse) {
    return std::make_unique<PlainSink>(file, sparse, true, true);
}

std::unique_ptr<ChunkSink> ImageSink(const vs::Handle& file, Codec codec, bool sparse, int64_t length,
                                     bool hashStored) {
    const ImageKind& kind = KindOf(codec);
    // A build without the codec refuses the kind before a pass starts (CheckImageKind).
    return (kind.makeSink ? kind : KindOf(Codec::Raw)).makeSink(file, sparse, length, hashStored);
}

vs::SysError OpenImageStream(const vs::Handle& file, Codec codec, const std::string& name,
                             std::unique_ptr<ImageStream>& out) {
    const ImageKind& kind = KindOf(codec);
    if (codec == Codec::Raw) return vs::Condition(Cause::Other, name + " is a raw image, not a compressed one");
    if (vs::SysError e = CodecCondition(codec, name, false)) return e;
    if (!kind.openStream)
        return vs::Condition(Cause::WrongKind, name + ": " + kind.name + " images cannot be read by this build");
    return kind.openStream(file, name, out);
}

vs::SysError RestIsZero(ImageStream& stream, int64_t position, bool& zero, int64_t& at) {
    constexpr size_t kPiece = 1 << 20;
    AlignedBuffer buf(kPiece, AlignedBuffer::Fill::None);
    zero = true;
    at = -1;
    for (;;) {
        size_t got = 0;
        if (vs::SysError e = stream.Read(buf.data, kPiece, got)) return e;
        if (!AllZero(buf.data, got)) {
            zero = false;
            at = position + (std::find_if(buf.data, buf.data + got, [](char c) { return c != 0; }) - buf.data);
            return {};
        }
        position += static_cast<int64_t>(got);
        if (got < kPiece) return {};
    }
}

}  // namespace sw
