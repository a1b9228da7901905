// Images people keep, on real volumes: the checksums a pass computes (against the
// standard tools), the read-back after writing, sparse raw images, the compressed kinds,
// and what a dropped write, a wrong byte or a broken compressed image leaves a user with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BlockWalk.h"
#include "DozizAduv.h"
#include "Fixtures.h"
#include "ImageFormat.h"
#include "VolumeServices.h"
#include "Verify.h"

namespace {

constexpr int kBlock = 10 * 1024;
constexpr int64_t MiB = 1 << 20;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first word a shell command prints (a checksum tool's digest).
std::string FirstWord(const std::string& command) {
    std::string out;
    if (swt::Run(command + " 2>/dev/null", &out) != 0) return "(" + command + " failed: " + out + ")";
    return out.substr(0, out.find_first_of(" \n"));
}

// A volume of data with zero stretches in it: patterned, then 3 MiB of zeros, then a
// patterned tail that ends mid-block.
int64_t MakeMixedVolume(const std::string& path, uint64_t seed) {
    const int64_t size = 6 * MiB + 1536;
    swt::MakeSparseFile(path, size);
    swt::WritePattern(path, seed, 0, 2 * MiB);
    swt::WritePattern(path, seed + 1, 5 * MiB, size - 5 * MiB);
    return size;
}

// The command that writes a compressed image's data to stdout.
std::string Decompressor(sw::Codec codec) {
    switch (codec) {
        case sw::Codec::Zstd: return "zstd -dcq ";
        case sw::Codec::Xz: return "xz -dc ";
        case sw::Codec::Gzip: return "gzip -dc ";
        case sw::Codec::Bzip2: return "bzip2 -dc ";
        case sw::Codec::Raw: break;
    }
    return "cat ";
}

// Every kind of image: made with SHA-256 and read back, its checksums those of the
// standard tools, its checksum file one `sha256sum -c` accepts, its data the volume's as
// the kind's own tool decodes it; restored with a read-back onto a second volume, which
// then holds the volume's bytes; compared with both volumes and with its checksum file.
TEST(Images, EveryKindRoundTripsWithChecksumsTheStandardToolsAgreeWith) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = MakeMixedVolume(dir / "source", 1);
    swt::MakeSparseFile(dir / "target", size);
    swt::LoopDevice source(dir / "source");
    swt::LoopDevice target(dir / "target");
    const std::string xxh = FirstWord("xxh128sum " + dir / "source");
    const std::string sha = FirstWord("sha256sum " + dir / "source");
    ASSERT_EQ(xxh.size(), 32u) << xxh;

    for (const char* name : {"a.img", "a.img.zst", "a.img.xz", "a.img.gz", "a.img.bz2"}) {
        SCOPED_TRACE(name);
        const std::string image = dir / name;
        const sw::Codec codec = sw::CodecOf(image);
        sw::PassOptions options;
        options.sha256 = true;
        options.verify = true;
        sw::Outcome made = sw::CopyVolumeToImage(source.path(), image, 10, nullptr, kBlock, true, nullptr, options);
        ASSERT_EQ(made.result, sw::PassResult::Completed) << made.error.message;
        EXPECT_TRUE(made.verified);
        EXPECT_EQ(made.xxh128, xxh);
        EXPECT_EQ(made.sha256, sha);
        EXPECT_EQ(made.imageBytes, size);
        EXPECT_EQ(made.bytesWritten, size);
        EXPECT_EQ(made.sidecar, image + ".sha256");
        EXPECT_FALSE(vs::PathExists(image + ".partial"));
        EXPECT_FALSE(vs::PathExists(image + ".sha256.partial"));
        if (codec == sw::Codec::Raw) {
            EXPECT_EQ(swt::ReadFile(image), swt::ReadFile(dir / "source"));
            EXPECT_EQ(made.storedBytes, size);
        } else {
            EXPECT_EQ(FirstWord(Decompressor(codec) + image + " | sha256sum"), sha);
            EXPECT_EQ(made.storedBytes, swt::FileSize(image));
            EXPECT_LT(made.storedBytes, size);  // half the volume is zeros
        }
        std::string out;
        EXPECT_EQ(swt::Run("cd " + dir.path() + " && sha256sum -c " + std::string(name) + ".sha256", &out), 0) << out;

        // The target starts out holding other bytes everywhere.
        swt::WritePattern(dir / "target", 99, 0, size);
        sw::Outcome restored =
            sw::CopyImageToVolume(target.path(), image, 10, nullptr, 1024, true, nullptr, options);
        ASSERT_EQ(restored.result, sw::PassResult::Completed) << restored.error.message;
        EXPECT_TRUE(restored.verified);
        EXPECT_EQ(restored.xxh128, xxh);
        EXPECT_EQ(restored.sha256, sha);
        EXPECT_EQ(restored.bytesWritten, size);
        EXPECT_EQ(swt::ReadDevice(target.path(), 0, size), swt::ReadFile(dir / "source"));

        for (const std::string& volume : {source.path(), target.path()}) {
            sw::Outcome same = sw::CompareImage(image, volume, nullptr, 1024);
            EXPECT_EQ(same.result, sw::PassResult::Completed) << same.error.message;
            EXPECT_TRUE(same.differingRanges.empty());
            EXPECT_EQ(same.xxh128, xxh);
        }
        sw::Outcome checked = sw::CheckImageSidecar(image, nullptr, 1024);
        EXPECT_EQ(checked.result, sw::PassResult::Completed) << checked.error.message;
        EXPECT_TRUE(checked.verified);
    }
}

// A scan asked for checksums gives the volume's, as the tools compute them.
TEST(Images, AScanChecksumsTheVolume) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    MakeMixedVolume(dir / "v", 3);
    swt::LoopDevice v(dir / "v");
    sw::Outcome plain = sw::ScanVolume(v.path(), nullptr, kBlock);
    EXPECT_TRUE(plain.xxh128.empty());
    sw::PassOptions sha;
    sha.sha256 = true;
    sw::Outcome o = sw::ScanVolume(v.path(), nullptr, kBlock, nullptr, sha);
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(o.xxh128, FirstWord("xxh128sum " + dir / "v"));
    EXPECT_EQ(o.sha256, FirstWord("sha256sum " + dir / "v"));
}

// A volume three quarters zeros images into a file that reads back byte for byte the
// same but takes a fraction of its length; without sparse it takes all of it. A volume
// that ends in zeros still gives an image of its exact length.
TEST(Images, ASparseImageKeepsItsBytesInAFractionOfTheSpace) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;  // under /tmp, on a file system with holes
    const int64_t size = 16 * MiB;
    swt::MakeSparseFile(dir / "v", size);
    swt::WritePattern(dir / "v", 5, 0, 2 * MiB);
    swt::WritePattern(dir / "v", 6, 9 * MiB, 2 * MiB);
    swt::LoopDevice v(dir / "v");
    for (bool sparse : {true, false}) {
        SCOPED_TRACE(sparse ? "sparse" : "every byte written");
        const std::string image = dir / (sparse ? "s.img" : "f.img");
        sw::PassOptions options;
        options.sparse = sparse;
        sw::Outcome o = sw::CopyVolumeToImage(v.path(), image, 10, nullptr, kBlock, true, nullptr, options);
        ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
        EXPECT_EQ(swt::FileSize(image), size);
        EXPECT_EQ(o.imageBytes, size);
        EXPECT_EQ(swt::ReadFile(image), swt::ReadFile(dir / "v"));
        EXPECT_EQ(o.allocatedBytes, vs::AllocatedBytes(image));
        if (sparse)
            EXPECT_LE(o.allocatedBytes, size * 3 / 10);
        else
            EXPECT_GE(o.allocatedBytes, size);
    }
}

// A restore onto a volume full of old data leaves zeros wherever the image has them:
// long zero stretches (zeroed by the device where it can), short ones between data,
// and stretches that cross the pass's chunks; with 512- and 4096-byte sectors.
TEST(Images, ARestoreLeavesTheImagesZerosOverOldData) {
    SW_REQUIRE_LOOP();
    const int64_t size = 12 * MiB;
    for (unsigned sector : {512u, 4096u}) {
        SCOPED_TRACE("sector size " + std::to_string(sector));
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "a.img", size);
        swt::WritePattern(dir / "a.img", 3, 0, MiB);                    // then 192 KiB of zeros
        swt::WritePattern(dir / "a.img", 4, MiB + 192 * 1024, 320 * 1024);  // then 5 MiB of zeros
        swt::WritePattern(dir / "a.img", 5, 6 * MiB + 4096, 3 * MiB);   // then 3 MiB less 4 KiB of zeros
        swt::MakeSparseFile(dir / "t", size);
        swt::WritePattern(dir / "t", 6, 0, size);
        swt::LoopDevice t(dir / "t", sector);
        sw::PassOptions verify;
        verify.verify = true;
        sw::Outcome o = sw::CopyImageToVolume(t.path(), dir / "a.img", 10, nullptr, kBlock, true, nullptr, verify);
        ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
        EXPECT_TRUE(o.verified);
        EXPECT_EQ(o.bytesWritten, size);
        EXPECT_EQ(swt::ReadFile(t.path()), swt::ReadFile(dir / "a.img"));
    }
}

// The fault disk under the target stores nothing of writes to one range while saying
// they went through. A restore that does not read back reports success; one that does
// fails, naming exactly that range, and says the volume is not the image.
TEST(Verify, ADroppedWriteFailsTheRestoreNamingTheRange) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 4 * MiB;
    const int64_t dropAt = MiB + 3 * 512;
    const int64_t dropLength = 4096;
    swt::MakeSparseFile(dir / "data", size);  // the target holds zeros
    swt::FaultDisk disk(dir / "data", {{dropAt, dropLength, swt::FaultRange::WriteDrops, 0}});
    swt::LoopDevice loop(disk.file());
    disk.Arm();
    // An image of no zero byte, so every dropped byte differs.
    swt::WriteRange(dir / "a.img", 0, std::vector<uint8_t>(static_cast<size_t>(size), 0x5a));

    sw::PassOptions noVerify;
    sw::Outcome unchecked = sw::CopyImageToVolume(loop.path(), dir / "a.img", 10, nullptr, 1024, true, nullptr, noVerify);
    EXPECT_EQ(unchecked.result, sw::PassResult::Completed) << unchecked.error.message;
    EXPECT_FALSE(unchecked.verified);
    EXPECT_EQ(disk.Counters().droppedWriteBytes, dropLength);

    sw::PassOptions verify;
    verify.verify = true;
    sw::Outcome o = sw::CopyImageToVolume(loop.path(), dir / "a.img", 10, nullptr, 1024, true, nullptr, verify);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.step, sw::Step::VerifyVolume);
    EXPECT_FALSE(o.verified);
    EXPECT_EQ(o.differingRanges, (std::vector<sw::ByteRange>{{dropAt, dropLength}}));
    EXPECT_EQ(o.differingBytes, dropLength);
    EXPECT_TRUE(Has(o.error.message, "bytes " + std::to_string(dropAt) + " to " +
                                         std::to_string(dropAt + dropLength - 1)))
        << o.error.message;

    // Comparing later finds the same range.
    disk.Disarm();
    sw::Outcome compared = sw::CompareImage(dir / "a.img", loop.path(), nullptr, 1024);
    EXPECT_EQ(compared.result, sw::PassResult::Differs);
    EXPECT_EQ(compared.differingRanges, (std::vector<sw::ByteRange>{{dropAt, dropLength}}));
}

// A create's read-back compares the image with the checksums taken as it was written; a
// byte changed in the image afterwards is found and, the volume being unchanged there,
// named exactly.
TEST(Verify, AWrongByteInAnImageIsNamedExactly) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = MakeMixedVolume(dir / "v", 7);
    swt::LoopDevice v(dir / "v");
    vs::Handle volume;
    ASSERT_FALSE(vs::OpenVolumeForRead(v.path(), volume));
    // The checksums a create takes of what it writes, from the same walk.
    sw::PassChecksums sums;
    sums.xxh = true;
    sw::Outcome walked;
    sw::PassIo io;
    io.source = &volume;
    io.sourceBytes = size;
    io.sums = &sums;
    sw::RunPass(io, kBlock, sw::BadBlockPolicy{}, nullptr, nullptr, walked);
    ASSERT_EQ(walked.result, sw::PassResult::Completed);
    ASSERT_EQ(sw::CopyVolumeToImage(v.path(), dir / "a.img", 10, nullptr, kBlock, true).xxh128, sums.xxh128);

    sw::Outcome clean;
    sw::VerifyWritten(dir / "a.img", sw::Codec::Raw, size, sums, kBlock, nullptr, nullptr, sw::Step::VerifyImage,
                      sw::VolumeReader(v.path(), {}), vs::Identity{}, clean);
    EXPECT_EQ(clean.result, sw::PassResult::Completed) << clean.error.message;
    EXPECT_TRUE(clean.verified);

    const int64_t at = 5 * MiB + 777;  // in the patterned tail
    const uint8_t was = swt::ReadRange(dir / "a.img", at, 1)[0];
    swt::WriteRange(dir / "a.img", at, {static_cast<uint8_t>(was ^ 0x10)});
    sw::Outcome o;
    sw::VerifyWritten(dir / "a.img", sw::Codec::Raw, size, sums, kBlock, nullptr, nullptr, sw::Step::VerifyImage,
                      sw::VolumeReader(v.path(), {}), vs::Identity{}, o);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.step, sw::Step::VerifyImage);
    EXPECT_EQ(o.differingRanges, (std::vector<sw::ByteRange>{{at, 1}}));

    // Without a reference that still matches, the differing segment is named instead.
    sw::Outcome vague;
    sw::VerifyWritten(dir / "a.img", sw::Codec::Raw, size, sums, kBlock, nullptr, nullptr, sw::Step::VerifyImage,
                      nullptr, vs::Identity{}, vague);
    ASSERT_EQ(vague.differingRanges.size(), 1u);
    EXPECT_LE(vague.differingRanges[0].offset, at);
    EXPECT_GT(vague.differingRanges[0].offset + vague.differingRanges[0].length, at);
    EXPECT_LE(vague.differingRanges[0].length, sums.segmentBytes);

    // The checksum file finds the change too, and so does a comparison with the volume.
    sw::Outcome side = sw::CheckImageSidecar(dir / "a.img", nullptr, 1024);
    EXPECT_EQ(side.result, sw::PassResult::Refused);  // made without --sha256: no checksum file
    EXPECT_EQ(side.rule, sw::Rule::NoSidecar);
    sw::Outcome compared = sw::CompareImage(dir / "a.img", v.path(), nullptr, 1024);
    EXPECT_EQ(compared.result, sw::PassResult::Differs);
    EXPECT_EQ(compared.differingRanges, (std::vector<sw::ByteRange>{{at, 1}}));
    EXPECT_EQ(compared.differingBytes, 1);
}

// A compressed image that is cut short or damaged is a failure that says where decoding
// stopped, for a restore, a comparison and a check against its checksum file alike;
// never a completed restore.
TEST(Images, ABrokenCompressedImageFailsNamingTheOffset) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 4 * MiB;
    swt::MakeSparseFile(dir / "v", size);
    swt::WritePattern(dir / "v", 8, 0, size);
    swt::LoopDevice v(dir / "v");
    swt::MakeSparseFile(dir / "t", size);
    swt::LoopDevice t(dir / "t");
    sw::PassOptions sha;
    sha.sha256 = true;
    struct Case {
        const char* name;
        bool truncate;  // otherwise bytes in the middle are overwritten
    };
    const Case cases[] = {{"a.img.zst", true}, {"a.img.xz", true}, {"a.img.gz", true}, {"a.img.bz2", true},
                          {"b.img.zst", false}, {"b.img.gz", false}, {"b.img.xz", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir / c.name;
        ASSERT_EQ(sw::CopyVolumeToImage(v.path(), image, 10, nullptr, kBlock, true, nullptr, sha).result,
                  sw::PassResult::Completed);
        const int64_t stored = swt::FileSize(image);
        if (c.truncate)
            ASSERT_EQ(::truncate(image.c_str(), stored / 2), 0);
        else
            swt::WriteRange(image, stored / 2, std::vector<uint8_t>(64, 0xee));

        sw::Outcome r = sw::CopyImageToVolume(t.path(), image, 10, nullptr, 1024, true);
        EXPECT_EQ(r.result, sw::PassResult::Failed);
        EXPECT_EQ(r.step, sw::Step::ReadImage);
        EXPECT_TRUE(Has(r.error.message, "of its data, byte ")) << r.error.message;
        // Cut short, it ends before its length; damaged inside, its own checksum at its
        // end may be what finds it.
        if (c.truncate) {
            EXPECT_LT(r.bytesWritten, size);
        }

        sw::Outcome compared = sw::CompareImage(image, v.path(), nullptr, 1024);
        EXPECT_NE(compared.result, sw::PassResult::Completed) << compared.error.message;
        sw::Outcome checked = sw::CheckImageSidecar(image, nullptr, 1024);
        EXPECT_NE(checked.result, sw::PassResult::Completed) << checked.error.message;
    }
}

// Before writing, a compressed image whose recorded length exceeds the target is decoded
// past the target's end, and refused when it holds data there; one whose format records
// no length is written up to the target's end and fails there, the rest untouched.
TEST(Images, ACompressedImageLargerThanTheTargetIsRefusedOrStopsAtItsEnd) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "v", 4 * MiB);
    swt::WritePattern(dir / "v", 9, 0, 4 * MiB);
    swt::LoopDevice v(dir / "v");
    swt::MakeSparseFile(dir / "small", 2 * MiB);
    swt::WritePattern(dir / "small", 10, 0, 2 * MiB);
    swt::LoopDevice small(dir / "small");
    const auto before = swt::ReadFile(dir / "small");

    ASSERT_EQ(sw::CopyVolumeToImage(v.path(), dir / "a.img.zst", 10, nullptr, kBlock, true).result,
              sw::PassResult::Completed);
    sw::Outcome refused = sw::CopyImageToVolume(small.path(), dir / "a.img.zst", 10, nullptr, 1024, true);
    EXPECT_EQ(refused.result, sw::PassResult::Refused);
    EXPECT_EQ(refused.rule, sw::Rule::TargetTooSmall);
    EXPECT_EQ(refused.bytesWritten, 0);
    EXPECT_EQ(swt::ReadFile(dir / "small"), before);

    ASSERT_EQ(swt::Run("gzip -c " + dir / "v" + " > " + dir / "b.img.gz"), 0);
    sw::Outcome stopped = sw::CopyImageToVolume(small.path(), dir / "b.img.gz", 10, nullptr, 1024, true);
    EXPECT_EQ(stopped.result, sw::PassResult::Failed);
    EXPECT_EQ(stopped.step, sw::Step::CheckTarget);
    EXPECT_EQ(stopped.bytesWritten, 2 * MiB);
    EXPECT_TRUE(Has(stopped.error.message, "beyond")) << stopped.error.message;
    EXPECT_EQ(swt::ReadDevice(small.path(), 0, 2 * MiB), swt::PatternBytes(9, 0, 2 * MiB));

    // An image whose excess is zeros restores without it, whatever its kind.
    swt::MakeSparseFile(dir / "padded", 4 * MiB);
    swt::WritePattern(dir / "padded", 11, 0, 2 * MiB);
    for (const char* name : {"p.img.zst", "p.img.gz"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(swt::Run((std::string(name).back() == 't' ? "zstd -q -c " : "gzip -c ") + dir / "padded" + " > " +
                           dir / name),
                  0);
        sw::Outcome o = sw::CopyImageToVolume(small.path(), dir / name, 10, nullptr, 1024, true);
        EXPECT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
        EXPECT_EQ(o.bytesWritten, 2 * MiB);
        EXPECT_EQ(swt::ReadDevice(small.path(), 0, 2 * MiB), swt::PatternBytes(11, 0, 2 * MiB));
    }
}

// ---- zstd images of several frames, as `cat a.zst b.zst` and pzstd make them

// Splits a file in two at byte `at`: FILE.1 and FILE.2.
void SplitFile(const std::string& path, int64_t at) {
    const auto bytes = swt::ReadFile(path);
    swt::WriteRange(path + ".1", 0, {bytes.begin(), bytes.begin() + at});
    swt::WriteRange(path + ".2", 0, {bytes.begin() + at, bytes.end()});
}

// The data frames in a zstd file, as the zstd tool counts them.
int ZstdFrames(const std::string& image) {
    std::string out;
    swt::Run("zstd -lv " + image, &out);
    const size_t at = out.find("# Zstandard Frames: ");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 20));
}

// A skippable frame holding "abc", as parallel compressors put before their frames.
const char* const kSkippable = "printf '\\120\\052\\115\\030\\003\\000\\000\\000abc'";

// The length the image's decoder gives, or -2 when it does not open.
int64_t StreamLength(const std::string& image) {
    vs::Handle h;
    std::unique_ptr<sw::ImageStream> stream;
    if (vs::OpenImageForRead(image, h) || sw::OpenImageStream(h, sw::Codec::Zstd, image, stream)) return -2;
    return stream->Length();
}

// The two offsets a decoding failure names: in the data and in the file.
std::pair<int64_t, int64_t> NamedOffsets(const std::string& message) {
    const size_t data = message.find("(at byte ");
    const size_t file = message.find("of its data, byte ");
    if (data == std::string::npos || file == std::string::npos) return {-1, -1};
    return {std::stoll(message.substr(data + 9)), std::stoll(message.substr(file + 18))};
}

// Every image the zstd tool decodes restores byte for byte and compares equal with the
// volume: frames one after the other, with and without their sizes, and skippable frames
// between them. The length is the sum of the frames' sizes where each records one.
TEST(Images, AZstdImageOfSeveralFramesRestoresAndVerifies) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string source = dir / "source";
    const int64_t size = MakeMixedVolume(source, 13);
    SplitFile(source, 2 * MiB + 1000);  // the first part ends in the zeros
    const std::string a = source + ".1", b = source + ".2";
    swt::MakeSparseFile(dir / "target", size + MiB);
    swt::LoopDevice target(dir / "target");
    const std::string sha = FirstWord("sha256sum " + source);
    struct Case {
        const char* name;
        std::string command;  // writes the image to stdout
        int64_t length;
    };
    const Case cases[] = {
        {"two frames with their sizes", "zstd -qc " + a + "; zstd -qc " + b, size},
        {"a frame without its size, then one with it", "cat " + a + " | zstd -qc; zstd -qc " + b, -1},
        {"skippable frames around frames with their sizes",
         std::string(kSkippable) + "; zstd -qc " + a + "; " + kSkippable + "; zstd -qc " + b + "; " + kSkippable, size},
        {"pzstd", "pzstd -q -1 -p 2 -c " + source, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir / "m.img.zst";
        ASSERT_EQ(swt::Run("{ " + c.command + "; } > " + image), 0);
        ASSERT_GE(ZstdFrames(image), 2);
        ASSERT_EQ(FirstWord("zstd -dcq " + image + " | sha256sum"), sha);
        EXPECT_EQ(StreamLength(image), c.length);

        swt::WritePattern(dir / "target", 99, 0, size + MiB);
        sw::PassOptions options;
        options.verify = true;
        options.sha256 = true;
        sw::Outcome r = sw::CopyImageToVolume(target.path(), image, 10, nullptr, 1024, true, nullptr, options);
        ASSERT_EQ(r.result, sw::PassResult::Completed) << r.error.message;
        EXPECT_TRUE(r.verified);
        EXPECT_EQ(r.bytesWritten, size);
        EXPECT_EQ(r.imageBytes, size);
        EXPECT_EQ(r.sha256, sha);
        EXPECT_EQ(swt::ReadDevice(target.path(), 0, size), swt::ReadFile(source));

        sw::Outcome same = sw::CompareImage(image, target.path(), nullptr, 1024);
        EXPECT_EQ(same.result, sw::PassResult::Completed) << same.error.message;
        EXPECT_TRUE(same.differingRanges.empty());
    }
}

// A second frame that is damaged or cut short fails the restore and the comparison,
// naming a place inside that frame, whether or not the frames record their sizes.
TEST(Images, ABrokenSecondFrameFailsNamingTheOffset) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string source = dir / "source";
    const int64_t size = MakeMixedVolume(source, 14);
    const int64_t firstBytes = 2 * MiB + 1000;
    SplitFile(source, firstBytes);
    swt::LoopDevice v(source);
    swt::MakeSparseFile(dir / "target", size);
    swt::LoopDevice target(dir / "target");
    const std::string sized = "zstd -qc " + source + ".1", unsized = "cat " + source + ".1 | zstd -qc";
    struct Case {
        const char* name;
        std::string first;  // writes the first frame to stdout
        bool truncate;      // otherwise a byte in the middle of the second frame is flipped
    };
    const Case cases[] = {{"sizes recorded, flipped", sized, false},
                          {"sizes recorded, truncated", sized, true},
                          {"first size unknown, flipped", unsized, false},
                          {"first size unknown, truncated", unsized, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir / "m.img.zst";
        ASSERT_EQ(swt::Run("{ " + c.first + "; zstd -qc " + source + ".2; } > " + image), 0);
        ASSERT_EQ(swt::Run(c.first + " > " + dir / "first.zst"), 0);
        const int64_t secondAt = swt::FileSize(dir / "first.zst");
        const int64_t stored = swt::FileSize(image);
        const int64_t middle = secondAt + (stored - secondAt) / 2;
        if (c.truncate) {
            ASSERT_EQ(::truncate(image.c_str(), middle), 0);
        } else {
            const uint8_t was = swt::ReadRange(image, middle, 1)[0];
            swt::WriteRange(image, middle, {static_cast<uint8_t>(was ^ 0x40)});
        }
        ASSERT_NE(swt::Run("zstd -tq " + image + " 2>/dev/null"), 0);  // the zstd tool rejects it too

        sw::Outcome r = sw::CopyImageToVolume(target.path(), image, 10, nullptr, 1024, true);
        EXPECT_EQ(r.result, sw::PassResult::Failed);
        EXPECT_EQ(r.step, sw::Step::ReadImage);
        const auto [dataAt, fileAt] = NamedOffsets(r.error.message);
        EXPECT_GE(dataAt, firstBytes) << r.error.message;
        EXPECT_LE(dataAt, size) << r.error.message;
        EXPECT_GT(fileAt, secondAt) << r.error.message;
        EXPECT_LE(fileAt, swt::FileSize(image)) << r.error.message;
        if (c.truncate) {
            EXPECT_LT(r.bytesWritten, size);
        }

        sw::Outcome compared = sw::CompareImage(image, v.path(), nullptr, 1024);
        EXPECT_EQ(compared.result, sw::PassResult::Failed) << compared.error.message;
        EXPECT_TRUE(Has(compared.error.message, "of its data, byte ")) << compared.error.message;
    }
}

// An image of several frames larger than the target is refused before writing when the
// frames record their sizes, even where the first frame alone would fit; without the
// sizes, the restore stops at the target's end. Zeros beyond the end restore either way.
TEST(Images, AZstdImageOfSeveralFramesLargerThanTheTargetIsRefusedOrStopsAtItsEnd) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "v", 4 * MiB);
    swt::WritePattern(dir / "v", 15, 0, 4 * MiB);
    SplitFile(dir / "v", MiB);
    swt::MakeSparseFile(dir / "padded", 4 * MiB);
    swt::WritePattern(dir / "padded", 16, 0, 2 * MiB);
    SplitFile(dir / "padded", MiB);
    swt::MakeSparseFile(dir / "small", 2 * MiB);
    swt::LoopDevice small(dir / "small");
    struct Case {
        const char* name;
        std::string data;  // the file the image holds
        std::string command;
        sw::PassResult result;
        int64_t written;
    };
    const std::string v = dir / "v", padded = dir / "padded";
    const Case cases[] = {
        {"sizes recorded", v, "zstd -qc " + v + ".1; zstd -qc " + v + ".2", sw::PassResult::Refused, 0},
        {"pzstd", v, "pzstd -q -1 -p 2 -c " + v, sw::PassResult::Failed, 2 * MiB},
        {"sizes recorded, zeros beyond", padded, "zstd -qc " + padded + ".1; zstd -qc " + padded + ".2",
         sw::PassResult::Completed, 2 * MiB},
        {"pzstd, zeros beyond", padded, "pzstd -q -1 -p 2 -c " + padded, sw::PassResult::Completed, 2 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir / "m.img.zst";
        ASSERT_EQ(swt::Run("{ " + c.command + "; } > " + image), 0);
        ASSERT_GE(ZstdFrames(image), 2);
        swt::WritePattern(dir / "small", 17, 0, 2 * MiB);
        const auto before = swt::ReadFile(dir / "small");

        sw::Outcome o = sw::CopyImageToVolume(small.path(), image, 10, nullptr, 1024, true);
        EXPECT_EQ(o.result, c.result) << o.error.message;
        EXPECT_EQ(o.bytesWritten, c.written);
        if (c.result == sw::PassResult::Refused) {
            EXPECT_EQ(o.rule, sw::Rule::TargetTooSmall);
            EXPECT_EQ(swt::ReadFile(dir / "small"), before);
        } else {
            EXPECT_EQ(swt::ReadDevice(small.path(), 0, 2 * MiB), swt::ReadRange(c.data, 0, 2 * MiB));
        }
        if (c.result == sw::PassResult::Failed) {
            EXPECT_EQ(o.step, sw::Step::CheckTarget);
            EXPECT_TRUE(Has(o.error.message, "beyond")) << o.error.message;
        }
    }
}

// An unfinished compressed image keeps what it wrote under its temporary name, even
// when no whole chunk of data got in.
TEST(Images, AnInterruptedCompressedCreateKeepsWhatItReadUnderTheTemporaryName) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "v", 8 * MiB);
    swt::WritePattern(dir / "v", 12, 0, 8 * MiB);
    swt::LoopDevice v(dir / "v");
    swt::TmpfsMount tiny(2 * MiB);  // random data does not compress: the image runs out of space
    const std::string image = tiny.path() + "/a.img.gz";
    sw::Outcome o = sw::CopyVolumeToImage(v.path(), image, 10, nullptr, kBlock, true);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.step, sw::Step::WriteImage);
    EXPECT_FALSE(vs::PathExists(image));
    ASSERT_EQ(o.partialImage, image + ".partial");
    EXPECT_GT(swt::FileSize(o.partialImage), 0);
    EXPECT_TRUE(o.xxh128.empty()) << "an unfinished image has no checksum";
}

}  // namespace
