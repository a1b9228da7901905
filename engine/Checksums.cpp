/*
 * Computes the digests of a byte stream: one XXH3-128, one SHA-256, and a table with an XXH3-64
 * for each fixed-size segment, which DifferingSegments compares with another table to find the
 * byte ranges that differ. The hashers keep their library state behind a State pointer and take
 * the stream in order through Update, in pieces of any size. Hex, or Finish for the table, comes
 * after the last piece. XXH3 work goes through small helpers that pick the AVX2 build at run time,
 * while the SHA-256 implementation is chosen at compile time.
 */
#include "Checksums.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

// Builds without the shared library (the Windows cross builds) compile xxHash from its
// header alone.
#ifdef SW_XXHASH_INLINE
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

#if defined(SW_SHA256_OPENSSL)
#include <openssl/evp.h>

#include "SharedLibrary.h"
#elif defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#endif

#ifdef SW_XXHASH_AVX2
#include "ChecksumsAvx2.h"
#endif

namespace sw {

namespace {

#ifdef SW_XXHASH_AVX2
// Whether the AVX2 build of the XXH3 loops may run here.
bool UseAvx2() {
    // The processor is asked once, on the first call; later calls read the stored answer.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

// Either build continues the same state object, so both must agree on its layout.
void Update128(XXH3_state_t* s, const char* data, size_t length) {
#ifdef SW_XXHASH_AVX2
    if (UseAvx2()) return avx2::Update128(s, data, length);
#endif
    XXH3_128bits_update(s, data, length);
}

void Update64(XXH3_state_t* s, const char* data, size_t length) {
#ifdef SW_XXHASH_AVX2
    if (UseAvx2()) return avx2::Update64(s, data, length);
#endif
    XXH3_64bits_update(s, data, length);
}

// Gives the same value as streaming these bytes through Update64 and taking the digest;
// SegmentHashes mixes the two ways and relies on that.
uint64_t Hash64(const char* data, size_t length) {
#ifdef SW_XXHASH_AVX2
    if (UseAvx2()) return avx2::Hash64(data, length);
#endif
    return XXH3_64bits(data, length);
}

// Two lowercase digits a byte, high half first: 0x3f becomes "3f".
std::string Hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}

}  // namespace

// ---- XXH3-128

struct Xxh128::State {
    XXH3_state_t* s = nullptr;
};

Xxh128::Xxh128() : state_(std::make_unique<State>()) {
    state_->s = XXH3_createState();
    if (!state_->s) throw std::bad_alloc();
    XXH3_128bits_reset(state_->s);
}

Xxh128::~Xxh128() { XXH3_freeState(state_->s); }

void Xxh128::Update(const char* data, size_t length) { Update128(state_->s, data, length); }

// Taking the digest leaves the state unchanged, so Update may go on afterwards. The canonical form
// fixes the byte order, which makes the text the same on every machine.
std::string Xxh128::Hex() const {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state_->s));
    return sw::Hex(c.digest, sizeof c.digest);
}

std::string Xxh128Of(const char* data, size_t length) {
    Xxh128 h;
    h.Update(data, length);
    return h.Hex();
}

// ---- SHA-256

#if defined(SW_SHA256_OPENSSL)

namespace {

// Each libcrypto function called through the api pointer below has to be named in this list.
#define SW_CRYPTO_FUNCTIONS(X) \
    X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)
SW_DECLARE_LIBRARY(CryptoApi, SW_CRYPTO_FUNCTIONS)

// OpenSSL's libcrypto, loaded when a SHA-256 is first asked for.
const CryptoApi* Crypto(std::string& why) { return LoadLibrary<CryptoApi>("libcrypto.so.3", why); }

}  // namespace

struct Sha256::State {
    const CryptoApi* api = nullptr;
    EVP_MD_CTX* ctx = nullptr;
};

bool Sha256::Available() {
    std::string why;
    return Crypto(why) != nullptr;
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
    std::string why;
    const CryptoApi* api = state_->api = Crypto(why);
    if (!api) throw std::runtime_error("SHA-256 cannot be started: " + why);
    state_->ctx = api->EVP_MD_CTX_new();
    if (!state_->ctx || api->EVP_DigestInit_ex(state_->ctx, api->EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 cannot be started (OpenSSL)");
}

Sha256::~Sha256() { state_->api->EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(const char* data, size_t length) { state_->api->EVP_DigestUpdate(state_->ctx, data, length); }

// Finalizing ends the context, so this is called once, after the last Update. The buffer fits
// OpenSSL's largest digest; n receives the length really written, 32 for SHA-256.
std::string Sha256::Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    state_->api->EVP_DigestFinal_ex(state_->ctx, md, &n);
    return sw::Hex(md, n);
}

#elif defined(_WIN32)

// The system's own SHA-256 (CNG). bcrypt.dll is loaded when first needed rather than
// imported, so that the programs import nothing beyond KERNEL32 and msvcrt.
namespace {

// The bcrypt.dll entry points, looked up once for the whole process. Without the library, or with
// one function not found, ok stays false and the pointers must not be called.
struct Cng {
    using OpenProvider = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
    using CloseProvider = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, ULONG);
    using CreateHash = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
    using HashData = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
    using FinishHash = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
    using DestroyHash = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE);
    OpenProvider open = nullptr;
    CloseProvider close = nullptr;
    CreateHash create = nullptr;
    HashData data = nullptr;
    FinishHash finish = nullptr;
    DestroyHash destroy = nullptr;
    bool ok = false;

    static const Cng& Get() {
        // The module is never released, because the pointers taken from it are used until the
        // process ends.
        static const Cng cng = [] {
            Cng c;
            HMODULE m = LoadLibraryA("bcrypt.dll");
            if (!m) return c;
            auto find = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
            c.open = reinterpret_cast<OpenProvider>(find("BCryptOpenAlgorithmProvider"));
            c.close = reinterpret_cast<CloseProvider>(find("BCryptCloseAlgorithmProvider"));
            c.create = reinterpret_cast<CreateHash>(find("BCryptCreateHash"));
            c.data = reinterpret_cast<HashData>(find("BCryptHashData"));
            c.finish = reinterpret_cast<FinishHash>(find("BCryptFinishHash"));
            c.destroy = reinterpret_cast<DestroyHash>(find("BCryptDestroyHash"));
            c.ok = c.open && c.close && c.create && c.data && c.finish && c.destroy;
            return c;
        }();
        return cng;
    }
};

}  // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

bool Sha256::Available() { return Cng::Get().ok; }

Sha256::Sha256() : state_(std::make_unique<State>()) {
    const Cng& cng = Cng::Get();
    // The order matters: ok guards the calls through the pointers, and the hash needs an opened
    // provider. CNG returns 0 for success.
    if (!cng.ok || cng.open(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        cng.create(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw std::runtime_error("SHA-256 cannot be started (CNG)");
}

Sha256::~Sha256() {
    const Cng& cng = Cng::Get();
    // The hash goes before the provider it was created from.
    if (state_->hash) cng.destroy(state_->hash);
    if (state_->alg) cng.close(state_->alg, 0);
}

void Sha256::Update(const char* data, size_t length) {
    // CNG takes at most 4 GiB a call.
    while (length > 0) {
        // Pieces of at most 1 GiB fit the ULONG length: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const ULONG n = static_cast<ULONG>(std::min<size_t>(length, 1u << 30));
        Cng::Get().data(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), n, 0);
        data += n;
        length -= n;
    }
}

std::string Sha256::Hex() {
    unsigned char md[32];
    Cng::Get().finish(state_->hash, md, sizeof md, 0);
    return sw::Hex(md, sizeof md);
}

#else

// With no implementation built in, the constructor throws, so no object exists on which Update or
// Hex could run; Available tells this beforehand.
struct Sha256::State {};
bool Sha256::Available() { return false; }
Sha256::Sha256() { throw std::runtime_error("this build has no SHA-256"); }
Sha256::~Sha256() = default;
void Sha256::Update(const char*, size_t) {}
std::string Sha256::Hex() { return {}; }

#endif

// ---- Segment hashes

struct SegmentHashes::State {
    XXH3_state_t* s = nullptr;
};

// Doubles from 64 KiB until the stream holds at most 2^20 whole segments, which keeps the table
// near 8 MiB. A 64 GiB stream still gets 64 KiB; 1 TiB gets 1 MiB.
int64_t SegmentHashes::SegmentBytesFor(int64_t streamBytes) {
    int64_t segment = 64 << 10;
    while (streamBytes / segment > (1 << 20)) segment *= 2;
    return segment;
}

SegmentHashes::SegmentHashes(int64_t streamBytes, int64_t segmentBytes)
    : state_(std::make_unique<State>()), segmentBytes_(segmentBytes) {
    state_->s = XXH3_createState();
    if (!state_->s) throw std::bad_alloc();
    XXH3_64bits_reset(state_->s);
    // streamBytes only sizes the reservation, so a wrong length does no harm to the table.
    // segmentBytes divides here and must be above zero.
    table_.reserve(static_cast<size_t>(std::max<int64_t>(streamBytes, 0) / segmentBytes + 1));
}

SegmentHashes::~SegmentHashes() { XXH3_freeState(state_->s); }

// fill_ counts the bytes of the open segment already in the state. With 64 KiB segments and 100
// KiB pieces, the first piece gives one whole segment and leaves 36 KiB; the second adds 28 KiB to
// close that one, hashes a whole one and leaves 8 KiB.
void SegmentHashes::Update(const char* data, size_t length) {
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(segmentBytes_ - fill_, static_cast<int64_t>(length)));
        if (fill_ == 0 && static_cast<int64_t>(n) == segmentBytes_) {
            // A whole segment inside this piece: one call, no streaming state.
            table_.push_back(Hash64(data, n));
        } else {
            Update64(state_->s, data, n);
            fill_ += static_cast<int64_t>(n);
            if (fill_ == segmentBytes_) {
                table_.push_back(XXH3_64bits_digest(state_->s));
                // The next segment's hash must start from an empty state, as fill_ at 0 promises.
                XXH3_64bits_reset(state_->s);
                fill_ = 0;
            }
        }
        data += n;
        length -= n;
    }
}

// Adds the short last segment. An empty stream or one ending on a segment boundary adds nothing,
// and neither does a second call.
void SegmentHashes::Finish() {
    if (fill_ == 0) return;
    table_.push_back(XXH3_64bits_digest(state_->s));
    XXH3_64bits_reset(state_->s);
    fill_ = 0;
}

uint64_t SegmentHash(const char* data, size_t length) { return Hash64(data, length); }

// Segments 1 and 2 differing, at 64 KiB each in a 150 KiB stream, give one range at 64 KiB of 86
// KiB: neighbours are merged and the last is cut at the stream's end. The search stops once there
// are limit ranges, so a result of that size may be incomplete.
std::vector<ByteRange> DifferingSegments(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                                         int64_t segmentBytes, int64_t streamBytes, size_t limit) {
    std::vector<ByteRange> ranges;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n && ranges.size() < limit; ++i) {
        // A segment that only one table has counts as different.
        if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
        const int64_t from = static_cast<int64_t>(i) * segmentBytes;
        if (from >= streamBytes) break;
        const int64_t length = std::min(segmentBytes, streamBytes - from);
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == from)
            ranges.back().length += length;
        else
            ranges.push_back({from, length});
    }
    return ranges;
}

}  // namespace sw
