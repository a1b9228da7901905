// The engine's passes on raw drives under Wine, through the kernel32 backend. The test
// script maps loop devices to drive letters:
//   SW_TEST_DRIVE   data volume, bytes of SW_TEST_DRIVE_REF, size no multiple of 64 KiB;
//                   only read (a refused restore must leave it untouched: the script
//                   compares it afterwards)
//   SW_TEST_TARGET  restore target of the same size; the script compares it with the
//                   reference afterwards
//   SW_TEST_SMALL   a smaller volume that a restore must refuse (compared afterwards)
//   SW_TEST_BAD     a loop over the FUSE fault disk holding SW_TEST_BAD_REF, whose range
//                   [SW_TEST_BAD_OFFSET, +SW_TEST_BAD_LENGTH) fails every read
//   SW_TEST_BIG     a volume of SW_TEST_BIG_SIZE (> 4 GiB), zero except SW_TEST_BIG_CHUNK
//                   at SW_TEST_BIG_CHUNK_AT and at its end
//   SW_TEST_SCRATCH, SW_TEST_SCRATCH_SMALL
//                   targets of SW_TEST_DRIVE's size and 1 MiB smaller, left in any state
#include "Checksums.h"
#include "DozizAduv.h"
#include "ImageFormat.h"
#include "RescueMap.h"
#include "VolumeServices.h"

#include <windows.h>
#undef GetDriveType

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WinTestEnv.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

void NoProgress(int64_t, int64_t) {}

std::string Describe(const sw::Outcome& o) {
    return std::string(sw::PassResultName(o.result)) + " step=" + sw::StepName(o.step) + " code=" +
           std::to_string(o.error.code) + " " + o.error.message;
}

TEST(Win32Passes, CreateScanAndRestoreRoundTripByteExact) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_TARGET");
    const std::string drive = swt::Env("SW_TEST_DRIVE");
    const std::string target = swt::Env("SW_TEST_TARGET");
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    const std::vector<uint8_t> ref = swt::ReadWholeFile(swt::Env("SW_TEST_DRIVE_REF"));
    ASSERT_EQ(static_cast<int64_t>(ref.size()), size);
    swt::ScratchDir dir;

    // Block sizes that do not divide the volume: the last block is partial.
    for (int blockBytes : {64 * 1024, 1024 * 1024, 10 * 1024 + 512}) {
        SCOPED_TRACE(blockBytes);
        const std::string image = dir / ("x-" + std::to_string(blockBytes) + ".img");
        const sw::Outcome c = sw::CopyVolumeToImage(drive, image, 2, NoProgress, blockBytes, true);
        ASSERT_EQ(c.result, sw::PassResult::Completed) << Describe(c);
        EXPECT_EQ(c.blocks, sw::PassBlockCount(size, blockBytes));
        EXPECT_EQ(c.bytesRead, size);
        EXPECT_EQ(c.bytesWritten, size);
        EXPECT_TRUE(c.badRanges.empty());
        ASSERT_EQ(sw::ImageFileSize(image), size);
        EXPECT_FALSE(vs::PathExists(image + ".partial")) << "the finished image kept its temporary name";
        EXPECT_EQ(swt::FirstDifference(swt::ReadWholeFile(image), ref), -1);
    }

    const sw::Outcome s = sw::ScanVolume(drive, NoProgress, 64 * 1024);
    EXPECT_EQ(s.result, sw::PassResult::Completed) << Describe(s);
    EXPECT_EQ(s.blocks, sw::PassBlockCount(size, 64 * 1024));
    EXPECT_EQ(s.badBlocks, 0);
    EXPECT_EQ(s.bytesRead, size);

    const std::string image = dir / "x-65536.img";
    const sw::Outcome r = sw::CopyImageToVolume(target, image, 2, NoProgress, 64 * 1024, true);
    ASSERT_EQ(r.result, sw::PassResult::Completed) << Describe(r);
    EXPECT_EQ(r.bytesWritten, size);
    // Read back past the backend, through a plain unbuffered handle.
    EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(target, 0, static_cast<size_t>(size)), ref),
              -1);
}

// The checksums on Windows: xxHash from its header and the system's SHA-256 give the
// digests the standard tools give; a create writes its checksum file and reads its image
// back; a restore reads the volume back.
TEST(Win32Passes, ChecksumsChecksumFileAndReadBack) {
    sw::Xxh128 xxh;
    xxh.Update("abc", 3);
    EXPECT_EQ(xxh.Hex(), "06b05ab6733a618578af5f94892f3950");
    ASSERT_TRUE(sw::Sha256::Available());
    sw::Sha256 sha;
    sha.Update("abc", 3);
    EXPECT_EQ(sha.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_TARGET");
    const std::string drive = swt::Env("SW_TEST_DRIVE");
    const std::vector<uint8_t> ref = swt::ReadWholeFile(swt::Env("SW_TEST_DRIVE_REF"));
    sw::Sha256 refSha;
    refSha.Update(reinterpret_cast<const char*>(ref.data()), ref.size());
    const std::string refHex = refSha.Hex();
    swt::ScratchDir dir;
    sw::PassOptions options;
    options.sha256 = true;
    options.verify = true;
    const std::string image = dir / "sums.img";
    const sw::Outcome c = sw::CopyVolumeToImage(drive, image, 2, NoProgress, 65536, true, nullptr, options);
    ASSERT_EQ(c.result, sw::PassResult::Completed) << Describe(c);
    EXPECT_TRUE(c.verified);
    EXPECT_EQ(c.sha256, refHex);
    const std::vector<uint8_t> side = swt::ReadWholeFile(image + ".sha256");
    EXPECT_EQ(std::string(side.begin(), side.end()), refHex + "  sums.img\n");
    EXPECT_EQ(swt::FirstDifference(swt::ReadWholeFile(image), ref), -1);

    const sw::Outcome r = sw::CopyImageToVolume(swt::Env("SW_TEST_TARGET"), image, 2, NoProgress, 65536, true,
                                                nullptr, options);
    ASSERT_EQ(r.result, sw::PassResult::Completed) << Describe(r);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.xxh128, c.xxh128);
    EXPECT_EQ(sw::CheckImageSidecar(image, NoProgress, 1024).result, sw::PassResult::Completed);
}

// The compressed kinds, each with the standard tool that decodes it and whether its
// format records the data's length.
struct CompressedKind {
    const char* name;
    const char* decoder;
    bool recordsLength;
};
const CompressedKind kCompressedKinds[] = {{"x.img.zst", "zstd -dcq", true},
                                           {"x.img.xz", "xz -dc", true},
                                           {"x.img.gz", "gzip -dc", false},
                                           {"x.img.bz2", "bzip2 -dc", false}};

// The first word a host command prints (a checksum tool's digest).
std::string HostDigest(const std::string& command) {
    std::string out;
    const int status = swt::RunHost(command, &out);
    if (status != 0) return "(exit " + std::to_string(status) + ": " + out + ")";
    return out.substr(0, out.find_first_of(" \n"));
}

// Every compressed kind, made from a drive with SHA-256 and read back: the standard tool
// decodes it to the drive's bytes and `sha256sum -c` accepts its checksum file; restored
// with a read-back it leaves the drive's bytes; compared with the drive and its checksum
// file it matches. Onto a smaller target, a kind that records its length is refused
// before the first write, the others write up to the target's end and fail there.
TEST(Win32Passes, EveryCompressedKindRoundTripsAndDecodesWithTheStandardTool) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_SCRATCH");
    SW_REQUIRE_ENV("SW_TEST_SCRATCH_SMALL");
    SW_REQUIRE_ENV("SW_TEST_DRIVE_SHA256");
    const std::string drive = swt::Env("SW_TEST_DRIVE");
    const std::string target = swt::Env("SW_TEST_SCRATCH");
    const std::string small = swt::Env("SW_TEST_SCRATCH_SMALL");
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    const size_t smallBytes = static_cast<size_t>(size - (1 << 20));
    const std::string sha = swt::Env("SW_TEST_DRIVE_SHA256");
    const std::vector<uint8_t> ref = swt::ReadWholeFile(swt::Env("SW_TEST_DRIVE_REF"));
    swt::ScratchDir dir;
    sw::PassOptions options;
    options.sha256 = true;
    options.verify = true;

    for (const CompressedKind& kind : kCompressedKinds) {
        SCOPED_TRACE(kind.name);
        const std::string image = dir / kind.name;
        ASSERT_TRUE(sw::CodecAvailable(sw::CodecOf(image)));
        const sw::Outcome made = sw::CopyVolumeToImage(drive, image, 2, NoProgress, 65536, true, nullptr, options);
        ASSERT_EQ(made.result, sw::PassResult::Completed) << Describe(made);
        EXPECT_TRUE(made.verified);
        EXPECT_EQ(made.sha256, sha);
        EXPECT_EQ(made.imageBytes, size);
        EXPECT_EQ(made.storedBytes, static_cast<int64_t>(swt::ReadWholeFile(image).size()));
        EXPECT_FALSE(vs::PathExists(image + ".partial"));
        EXPECT_EQ(HostDigest(std::string(kind.decoder) + " '" + swt::HostPath(image) + "' | sha256sum"), sha);
        std::string out;
        EXPECT_EQ(swt::RunHost("cd '" + swt::HostPath(dir / "") + "' && sha256sum -c " + kind.name + ".sha256", &out), 0)
            << out;

        const sw::Outcome restored =
            sw::CopyImageToVolume(target, image, 2, NoProgress, 1024, true, nullptr, options);
        ASSERT_EQ(restored.result, sw::PassResult::Completed) << Describe(restored);
        EXPECT_TRUE(restored.verified);
        EXPECT_EQ(restored.sha256, sha);
        EXPECT_EQ(restored.bytesWritten, size);
        EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(target, 0, static_cast<size_t>(size)), ref), -1);
        const sw::Outcome same = sw::CompareImage(image, drive, NoProgress, 1024);
        EXPECT_EQ(same.result, sw::PassResult::Completed) << Describe(same);
        const sw::Outcome checked = sw::CheckImageSidecar(image, NoProgress, 1024);
        EXPECT_EQ(checked.result, sw::PassResult::Completed) << Describe(checked);
        EXPECT_TRUE(checked.verified);

        const std::vector<uint8_t> before = swt::ReadRawVolume(small, 0, smallBytes);
        const sw::Outcome tooLarge = sw::CopyImageToVolume(small, image, 2, NoProgress, 1024, true);
        if (kind.recordsLength) {
            EXPECT_EQ(tooLarge.result, sw::PassResult::Refused) << Describe(tooLarge);
            EXPECT_EQ(tooLarge.rule, sw::Rule::TargetTooSmall);
            EXPECT_EQ(tooLarge.bytesWritten, 0);
            EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(small, 0, smallBytes), before), -1);
        } else {
            EXPECT_EQ(tooLarge.result, sw::PassResult::Failed) << Describe(tooLarge);
            EXPECT_EQ(tooLarge.step, sw::Step::CheckTarget);
            EXPECT_EQ(tooLarge.bytesWritten, static_cast<int64_t>(smallBytes));
            EXPECT_THAT(tooLarge.error.message, HasSubstr("beyond"));
            EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(small, 0, smallBytes),
                                           std::vector<uint8_t>(ref.begin(), ref.begin() + smallBytes)),
                      -1);
        }
    }
}

// A compressed image cut short, or with a byte flipped in it, fails a restore, a
// comparison and a check against its checksum file, naming where decoding stopped;
// never "completed".
TEST(Win32Passes, ABrokenCompressedImageFailsNamingTheOffset) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_SCRATCH");
    const std::string drive = swt::Env("SW_TEST_DRIVE");
    const std::string target = swt::Env("SW_TEST_SCRATCH");
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    swt::ScratchDir dir;
    sw::PassOptions options;
    options.sha256 = true;

    for (const CompressedKind& kind : kCompressedKinds) {
        const std::string whole = dir / kind.name;
        const sw::Outcome made = sw::CopyVolumeToImage(drive, whole, 2, NoProgress, 65536, true, nullptr, options);
        ASSERT_EQ(made.result, sw::PassResult::Completed) << Describe(made);
        const int64_t stored = made.storedBytes;
        for (const bool truncate : {true, false}) {
            // A copy of the image with its own checksum file, then damaged.
            const std::string name = (truncate ? "cut-" : "flipped-") + std::string(kind.name);
            const std::string image = dir / name;
            SCOPED_TRACE(image);
            ASSERT_TRUE(CopyFileA(whole.c_str(), image.c_str(), TRUE));
            const std::vector<uint8_t> line = swt::ReadWholeFile(whole + ".sha256");
            std::string text(line.begin(), line.end());
            text.replace(text.find(kind.name), std::strlen(kind.name), name);
            swt::WriteNewFile(image + ".sha256", std::vector<uint8_t>(text.begin(), text.end()));
            if (truncate) {
                HANDLE f = CreateFileA(image.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(f, INVALID_HANDLE_VALUE);
                LARGE_INTEGER half{};
                half.QuadPart = stored / 2;
                ASSERT_TRUE(SetFilePointerEx(f, half, nullptr, FILE_BEGIN) && SetEndOfFile(f));
                CloseHandle(f);
            } else {
                std::vector<uint8_t> byte = swt::ReadFileRange(image, stored / 2, 1);
                byte[0] ^= 0xff;
                swt::WriteFileRange(image, stored / 2, byte);
            }

            const sw::Outcome r = sw::CopyImageToVolume(target, image, 2, NoProgress, 1024, true);
            EXPECT_EQ(r.result, sw::PassResult::Failed) << Describe(r);
            EXPECT_EQ(r.step, sw::Step::ReadImage);
            EXPECT_THAT(r.error.message, HasSubstr("of its data, byte "));
            if (truncate) {
                EXPECT_LT(r.bytesWritten, size);
            }
            const sw::Outcome compared = sw::CompareImage(image, drive, NoProgress, 1024);
            EXPECT_NE(compared.result, sw::PassResult::Completed) << Describe(compared);
            const sw::Outcome checked = sw::CheckImageSidecar(image, NoProgress, 1024);
            EXPECT_NE(checked.result, sw::PassResult::Completed) << Describe(checked);
            EXPECT_THAT(checked.error.message, HasSubstr("of its data, byte "));
        }
    }
}

TEST(Win32Passes, CreateNeverReplacesAnExistingImage) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    swt::ScratchDir dir;
    const std::string image = dir / "taken.img";
    HANDLE f = CreateFileA(image.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(f, "mine", 4, &n, nullptr));
    CloseHandle(f);

    const sw::Outcome o =
        sw::CopyVolumeToImage(swt::Env("SW_TEST_DRIVE"), image, 2, NoProgress, 65536, true);
    EXPECT_EQ(o.result, sw::PassResult::Refused);
    EXPECT_THAT(o.error.message, HasSubstr(image));
    EXPECT_EQ(o.bytesWritten, 0);
    EXPECT_EQ(swt::ReadWholeFile(image), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

TEST(Win32Passes, RestoreRefusesASmallerTargetAndOneHoldingTheImage) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_SMALL");
    const std::string drive = swt::Env("SW_TEST_DRIVE");
    swt::ScratchDir dir;
    const std::string image = dir / "x.img";
    const sw::Outcome c = sw::CopyVolumeToImage(drive, image, 2, NoProgress, 1 << 20, true);
    ASSERT_EQ(c.result, sw::PassResult::Completed) << Describe(c);

    // The reference's last bytes are random, so the excess over the small volume is not zero.
    const std::string small = swt::Env("SW_TEST_SMALL");
    const sw::Outcome r = sw::CopyImageToVolume(small, image, 2, NoProgress, 65536, true);
    EXPECT_EQ(r.result, sw::PassResult::Refused) << Describe(r);
    EXPECT_THAT(r.error.message, HasSubstr("smaller than the image"));
    EXPECT_EQ(r.bytesWritten, 0);

    // The drive's letter maps to a folder too: an image kept there lies on the drive.
    const std::string held = drive + "\\held.img";
    ASSERT_TRUE(CopyFileA(image.c_str(), held.c_str(), TRUE)) << GetLastError();
    const sw::Outcome h = sw::CopyImageToVolume(drive, held, 2, NoProgress, 65536, true);
    DeleteFileA(held.c_str());
    EXPECT_EQ(h.result, sw::PassResult::Refused) << Describe(h);
    EXPECT_THAT(h.error.message, HasSubstr("holds the image"));
    EXPECT_EQ(h.bytesWritten, 0);
}

TEST(Win32Passes, BadRangeIsCountedAndSalvagedAsZerosOnlyThere) {
    SW_REQUIRE_ENV("SW_TEST_BAD");
    const std::string drive = swt::Env("SW_TEST_BAD");
    const int64_t badAt = swt::EnvInt("SW_TEST_BAD_OFFSET");
    const int64_t badLen = swt::EnvInt("SW_TEST_BAD_LENGTH");
    std::vector<uint8_t> expect = swt::ReadWholeFile(swt::Env("SW_TEST_BAD_REF"));
    const int64_t size = static_cast<int64_t>(expect.size());
    const int blockBytes = 64 * 1024;
    ASSERT_NE(badAt % blockBytes, 0) << "the bad range starts inside a block";
    std::fill(expect.begin() + badAt, expect.begin() + badAt + badLen, 0);

    const sw::Outcome s = sw::ScanVolume(drive, NoProgress, blockBytes);
    EXPECT_EQ(s.result, sw::PassResult::CompletedWithBadBlocks) << Describe(s);
    EXPECT_EQ(s.badBlocks, (badAt + badLen - 1) / blockBytes - badAt / blockBytes + 1);
    EXPECT_THAT(s.badRanges, ElementsAre(sw::ByteRange{badAt, badLen}));

    swt::ScratchDir dir;
    const std::string image = dir / "bad.img";
    const sw::Outcome c = sw::CopyVolumeToImage(drive, image, 1, NoProgress, blockBytes, true);
    EXPECT_EQ(c.result, sw::PassResult::CompletedWithBadBlocks) << Describe(c);
    EXPECT_EQ(c.badBlocks, s.badBlocks);
    EXPECT_THAT(c.badRanges, ElementsAre(sw::ByteRange{badAt, badLen}));
    ASSERT_EQ(sw::ImageFileSize(image), size);
    EXPECT_EQ(swt::FirstDifference(swt::ReadWholeFile(image), expect), -1);

    // A rescue of the same drive: the map calls only the bad range bad, the image holds
    // every other byte, and saving the map through its temporary file leaves every other
    // file as it was (a file named like a fixed temporary, MAP.new, is no temporary of ours).
    const std::string map = dir / "bad.map";
    const std::vector<uint8_t> note = {'k', 'e', 'e', 'p'};
    swt::WriteNewFile(map + ".new", note);
    sw::PassOptions options;
    options.rescue = true;
    options.mapFile = map;
    const sw::Outcome r = sw::CopyVolumeToImage(drive, dir / "rescued.img", 1, NoProgress, blockBytes, true, nullptr,
                                                options);
    EXPECT_EQ(r.result, sw::PassResult::CompletedWithBadBlocks) << Describe(r);
    EXPECT_THAT(r.badRanges, ElementsAre(sw::ByteRange{badAt, badLen}));
    ASSERT_EQ(sw::ImageFileSize(dir / "rescued.img"), size);
    EXPECT_EQ(swt::FirstDifference(swt::ReadWholeFile(dir / "rescued.img"), expect), -1);
    EXPECT_EQ(swt::ReadWholeFile(map + ".new"), note);
    std::string text, why;
    ASSERT_FALSE(vs::ReadTextFile(map, text));
    sw::RescueMap saved;
    ASSERT_TRUE(sw::ParseMap(text, size, saved, why)) << why;
    EXPECT_EQ(saved.Total(sw::Area::BadSector), badLen);
    EXPECT_EQ(saved.Total(sw::Area::Finished), size - badLen);

    // A clone of the same drive onto a larger one, by their roots as the command line takes
    // them: the same zeros, every other byte equal and read back, and the target's bytes
    // beyond the source's end as they were.
    if (swt::Env("SW_TEST_SCRATCH").empty()) return;
    const std::string target = swt::Env("SW_TEST_SCRATCH").substr(0, 2);
    const std::vector<uint8_t> beyond = swt::ReadRawVolume(target, size, 64 * 1024);
    sw::PassOptions verify;
    verify.verify = true;
    const sw::Outcome k = sw::CloneVolume(drive.substr(0, 2) + "\\", {target + "\\"}, 1, NoProgress, blockBytes, true,
                                          nullptr, verify);
    EXPECT_EQ(k.result, sw::PassResult::CompletedWithBadBlocks) << Describe(k);
    EXPECT_THAT(k.badRanges, ElementsAre(sw::ByteRange{badAt, badLen}));
    ASSERT_EQ(k.targets.size(), 1u);
    EXPECT_TRUE(k.targets[0].verified) << k.targets[0].error.message;
    EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(target, 0, static_cast<size_t>(size)), expect), -1);
    EXPECT_EQ(swt::ReadRawVolume(target, size, 64 * 1024), beyond);
}

TEST(Win32Passes, VolumeBeyondFourGiBImagesAndRestoresAtHighOffsets) {
    SW_REQUIRE_ENV("SW_TEST_BIG");
    const std::string drive = swt::Env("SW_TEST_BIG");
    const int64_t size = swt::EnvInt("SW_TEST_BIG_SIZE");
    const int64_t chunkAt = swt::EnvInt("SW_TEST_BIG_CHUNK_AT");
    const std::vector<uint8_t> chunk = swt::ReadWholeFile(swt::Env("SW_TEST_BIG_CHUNK"));
    const int64_t tailAt = size - static_cast<int64_t>(chunk.size());
    ASSERT_GT(size, int64_t{4} << 30);
    ASSERT_LT(chunkAt, int64_t{4} << 30);
    ASSERT_GT(chunkAt + static_cast<int64_t>(chunk.size()), int64_t{4} << 30);
    ASSERT_LE(chunkAt + static_cast<int64_t>(chunk.size()), tailAt) << "the chunks overlap";

    EXPECT_EQ(vs::VolumeSize(drive), size);
    swt::ScratchDir dir;
    const std::string image = dir / "big.img";
    const sw::Outcome c = sw::CopyVolumeToImage(drive, image, 1, NoProgress, 1 << 20, true);
    ASSERT_EQ(c.result, sw::PassResult::Completed) << Describe(c);
    ASSERT_EQ(sw::ImageFileSize(image), size);
    EXPECT_EQ(swt::FirstDifference(swt::ReadFileRange(image, chunkAt, chunk.size()), chunk), -1);
    EXPECT_EQ(swt::FirstDifference(swt::ReadFileRange(image, tailAt, chunk.size()), chunk), -1);
    EXPECT_EQ(swt::ReadFileRange(image, int64_t{3} << 30, 4096), std::vector<uint8_t>(4096, 0));

    // Change the image across the 4 GiB line and at its end, then restore it onto the
    // same volume: the changed bytes must arrive at their 64-bit offsets.
    std::vector<uint8_t> changed = chunk;
    for (uint8_t& b : changed) b ^= 0x5A;
    swt::WriteFileRange(image, chunkAt, changed);
    swt::WriteFileRange(image, tailAt, changed);
    const sw::Outcome r = sw::CopyImageToVolume(drive, image, 1, NoProgress, 1 << 20, true);
    ASSERT_EQ(r.result, sw::PassResult::Completed) << Describe(r);
    EXPECT_EQ(r.bytesWritten, size);
    EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(drive, chunkAt, chunk.size()), changed), -1);
    EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(drive, tailAt, chunk.size()), changed), -1);
}

}  // namespace
