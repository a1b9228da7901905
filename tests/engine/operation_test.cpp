// The operation layer the window and the command line share: what Prepare decides before
// a job exists (on real loop devices and files), the words Describe gives each way a pass
// can end, the progress figures, and the report channel between a job and its receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "Fixtures.h"
#include "NameText.h"
#include "Operation.h"
#include "ReportChannel.h"

using namespace std::chrono_literals;

namespace {

// An empty part is found in any string, so a table row whose words are "" passes here whatever the
// message says.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Prepare is called without a job being run: the verdict and the plan it returns are compared with
// the settings, the size of the loop device and the kinds of file the paths name.
TEST(Prepare, PlansFromTheVolumeAndTheImageAndRefusesByRule) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    // The size is 8391168 bytes, which is 2048 blocks of 4096 and 2560 bytes over, so the volume
    // does not end on a block boundary at the chosen block size.
    const int64_t size = 8 * 1024 * 1024 + 5 * 512;
    swt::MakeSparseFile(dir / "vol", size);
    swt::LoopDevice vol(dir / "vol");
    swt::MakeSparseFile(dir / "small.img", 3 << 20);
    swt::MakeSparseFile(dir / "tiny", 512);
    swt::MakeSparseFile(dir / "empty.img", 0);
    // One byte of content is enough here: the create case below is about the name being taken, not
    // about what the file holds.
    swt::WriteRange(dir / "exists.img", 0, {1});
    swt::Run("mkfifo " + dir / "fifo");
    sw::Settings settings;
    settings.blockKiB = 4;

    // A create and a scan walk the whole volume in the chosen blocks; a restore walks the
    // image in 1 KiB blocks and says how much of the target it leaves alone.
    sw::Prepared create = sw::Prepare(sw::Kind::Create, vol.path(), dir / "new.img", settings);
    // An assertion rather than an expectation, because the lines below read the plan, which means
    // something only when the verdict lets the operation start.
    ASSERT_TRUE(create.Startable()) << create.verdict.error.message;
    EXPECT_EQ(create.plan.volumeBytes, size);
    EXPECT_EQ(create.plan.blockBytes, 4096);
    EXPECT_EQ(create.plan.passBlocks, sw::PassBlockCount(size, 4096));
    // The second figure is the block size in KiB times 1024: 4 gives 4096 here, and the restore's
    // 1 gives 1024 below.
    EXPECT_EQ(create.plan.speedText, "4 (4096 kb\\s)");
    // Preparing must leave no trace: the image file is not made until a job runs, so a user who
    // backs out finds nothing new in the folder.
    EXPECT_FALSE(vs::PathExists(dir / "new.img"));

    sw::Prepared restore = sw::Prepare(sw::Kind::Restore, vol.path(), dir / "small.img", settings);
    ASSERT_TRUE(restore.Startable()) << restore.verdict.error.message;
    // The settings still ask for 4 KiB, so this shows that a restore sets its own block size and
    // does not take the chosen one.
    EXPECT_EQ(restore.plan.blockKiB, 1);
    // 3 MiB of image in 1 KiB blocks gives 3072 blocks. The count follows the image, not the
    // larger volume.
    EXPECT_EQ(restore.plan.passBlocks, 3 * 1024);
    EXPECT_EQ(restore.plan.speedText, "1 (1024 kb\\s)");
    // The question is built from the plan alone, so what the user confirms rests on the same
    // figures the job is configured with.
    const std::string question = sw::RestoreQuestion(restore.plan);
    EXPECT_TRUE(Has(question, "The first 3.0 MiB of " + vol.path() + " will be overwritten")) << question;
    // The volume has 8391168 bytes and the image 3145728, which leaves 5245440, a little over 5
    // MiB, and this prints as 5.0 with one decimal.
    EXPECT_TRUE(Has(question, "the remaining 5.0 MiB keep their contents")) << question;

    // A row expects either a refusal, which names the rule that was broken, or a failure, where
    // the system reported an error and the rule stays None. The missing volume is the one row of
    // the second kind.
    struct Case {
        const char* name;
        sw::Kind kind;
        std::string drive, image;
        sw::PassResult result;
        sw::Rule rule;
        std::string words;
    } cases[] = {
        {"existing image", sw::Kind::Create, vol.path(), dir / "exists.img", sw::PassResult::Refused,
         sw::Rule::ImageExists, "already exists"},
        {"volume under a KiB", sw::Kind::Scan, dir / "tiny", "", sw::PassResult::Refused, sw::Rule::VolumeTooSmall,
         "no whole 1 KiB block"},
        {"a directory as volume", sw::Kind::Scan, dir.path(), "", sw::PassResult::Refused, sw::Rule::VolumeWrongKind,
         "is a directory"},
        {"a pipe as volume", sw::Kind::Create, dir / "fifo", dir / "x.img", sw::PassResult::Refused,
         sw::Rule::VolumeWrongKind, "named pipe"},
        {"a character device as volume", sw::Kind::Scan, "/dev/null", "", sw::PassResult::Refused,
         sw::Rule::VolumeWrongKind, "character device"},
        {"a pipe as image", sw::Kind::Restore, vol.path(), dir / "fifo", sw::PassResult::Refused,
         sw::Rule::ImageUnusable, "named pipe"},
        {"a directory as image", sw::Kind::Restore, vol.path(), dir.path(), sw::PassResult::Refused,
         sw::Rule::ImageUnusable, "is a directory"},
        {"empty image", sw::Kind::Restore, vol.path(), dir / "empty.img", sw::PassResult::Refused,
         sw::Rule::ImageEmpty, "is empty"},
        {"missing volume", sw::Kind::Scan, dir / "none", "", sw::PassResult::Failed, sw::Rule::None,
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sw::Prepared p = sw::Prepare(c.kind, c.drive, c.image, settings);
        EXPECT_FALSE(p.Startable());
        EXPECT_EQ(p.verdict.result, c.result);
        EXPECT_EQ(p.verdict.rule, c.rule);
        // The words are matched as a part of the message, so paths and other details around them
        // may vary without breaking the row.
        EXPECT_TRUE(Has(p.verdict.error.message, c.words)) << p.verdict.error.message;
        // A refusal carries the block size the operation would have used.
        EXPECT_EQ(p.verdict.blockBytes, c.kind == sw::Kind::Restore ? 1024 : 4096);
    }
}

// The numbers and the combinations every face passes are checked here, once: each end of
// a range starts, one beyond it is refused, and a rescue asked for a checksum or a
// read-back is refused rather than run without them.
TEST(Prepare, RefusesSettingsBeyondTheirRangesAndARescueWithChecks) {
    // The volume here is a plain file of 256 KiB, so this test needs no loop device.
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "vol", 256 * 1024);
    // The set function changes default settings just enough to reach one limit or one combination,
    // so the rule that answers can be put down to that change.
    struct Case {
        const char* name;
        sw::Kind kind;
        std::function<void(sw::Settings&)> set;
        sw::Rule rule;  // None: it starts
        const char* words;
    } cases[] = {
        {"smallest block", sw::Kind::Scan, [](sw::Settings& s) { s.blockKiB = sw::kMinBlockKiB; }, sw::Rule::None, ""},
        {"largest block", sw::Kind::Create, [](sw::Settings& s) { s.blockKiB = sw::kMaxBlockKiB; }, sw::Rule::None, ""},
        {"block too small", sw::Kind::Scan, [](sw::Settings& s) { s.blockKiB = sw::kMinBlockKiB - 1; },
         sw::Rule::BlockSize, "1 to 16 KiB"},
        {"block too large", sw::Kind::Create, [](sw::Settings& s) { s.blockKiB = sw::kMaxBlockKiB + 1; },
         sw::Rule::BlockSize, "1 to 16 KiB"},
        {"fewest reads", sw::Kind::Create, [](sw::Settings& s) { s.retries = sw::kMinRetries; }, sw::Rule::None, ""},
        {"most reads", sw::Kind::Create, [](sw::Settings& s) { s.retries = sw::kMaxRetries; }, sw::Rule::None, ""},
        {"no read", sw::Kind::Create, [](sw::Settings& s) { s.retries = sw::kMinRetries - 1; }, sw::Rule::Retries,
         "1 to 1000"},
        {"too many reads", sw::Kind::Restore, [](sw::Settings& s) { s.retries = sw::kMaxRetries + 1; },
         sw::Rule::Retries, "1 to 1000"},
        {"rescue", sw::Kind::Create, [](sw::Settings& s) { s.rescue = true; }, sw::Rule::None, ""},
        {"rescue with SHA-256", sw::Kind::Create, [](sw::Settings& s) { s.rescue = true, s.sha256 = true; },
         sw::Rule::RescueOptions, "neither SHA-256"},
        {"rescue with a read-back", sw::Kind::Create, [](sw::Settings& s) { s.rescue = true, s.verify = true; },
         sw::Rule::RescueOptions, "nor a read-back"},
        {"scan rescue with SHA-256", sw::Kind::Scan, [](sw::Settings& s) { s.rescue = true, s.sha256 = true; },
         sw::Rule::RescueOptions, "neither SHA-256"},
        // A scan reads back nothing: the window's "Verify after writing" does not touch it.
        {"scan rescue, verify ticked", sw::Kind::Scan, [](sw::Settings& s) { s.rescue = true, s.verify = true; },
         sw::Rule::None, ""},
    };
    // The restore row needs an image that exists, is not empty and fits the 256 KiB volume, so
    // that its count of reads is the one thing left to refuse.
    std::vector<uint8_t> image(64 * 1024, 1);
    swt::WriteRange(dir / "r.img", 0, image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh settings for each row keep the rescue flag or block size of one row from leaking
        // into the next.
        sw::Settings settings;
        c.set(settings);
        // The create rows share one image name. That works because Prepare makes no file;
        // otherwise a later row would be refused for an existing image.
        const std::string target = c.kind == sw::Kind::Restore ? dir / "r.img" : dir / "new.img";
        const sw::Prepared p = sw::Prepare(c.kind, dir / "vol", target, settings);
        // Compares two truth values: the row must start when no rule is expected, and must not
        // start when one is.
        EXPECT_EQ(p.Startable(), c.rule == sw::Rule::None) << p.verdict.error.message;
        EXPECT_EQ(p.verdict.rule, c.rule);
        if (c.rule != sw::Rule::None) {
            EXPECT_EQ(p.verdict.result, sw::PassResult::Refused);
        }
        EXPECT_TRUE(Has(p.verdict.error.message, c.words)) << p.verdict.error.message;
    }
    // Several create rows above were allowed to start, and still no image may be there, since none
    // of them was handed to a job.
    EXPECT_FALSE(vs::PathExists(dir / "new.img"));
}

// Fills a default outcome and has sw::Describe word it, so a table row states just the fields that
// matter to it. An untouched outcome stands for a clean pass, as the first row of the table relies
// on.
sw::Description Describe(sw::Kind kind, const std::function<void(sw::Outcome&)>& fill) {
    sw::Outcome o;
    fill(o);
    return sw::Describe(kind, o);
}

// Names as any file system allows them: shown without a byte that a terminal acts on,
// and written into JSON so that every byte can be told back. Invalid UTF-8 covers the
// stray continuation byte, the overlong form, the encoded surrogate, the code point
// beyond U+10FFFF and the sequence cut short; C1 controls are valid UTF-8 that some
// terminals still act on.
TEST(NameText, EveryByteIsShownVisiblyAndWrittenIntoJsonLosslessly) {
    // The raw bytes of a name, the form shown to a person, and the complete JSON string with its
    // surrounding quotes.
    struct Case {
        std::string name, visible, json;
    };
    const Case cases[] = {
        {"plain disk.img", "plain disk.img", "\"plain disk.img\""},
        {"it's \"q\"\\x", "it's \"q\"\\\\x", "\"it's \\\"q\\\"\\\\x\""},
        // A backslash of the name's own is shown doubled, so that it never reads as an
        // escape: this name is not "a", a newline and "b".
        {"a\\nb", "a\\\\nb", "\"a\\\\nb\""},
        {"\\x1b", "\\\\x1b", "\"\\\\x1b\""},
        {"a\nb\rc\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\""},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f", "\"\\u001b[2J\\u0007\\u007f\""},
        {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\u0000x\""},
        {"\xc2\x9b" "31m", "\\u009b31m", "\"\\u009b31m\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe\""},
        {"bad\xff", "bad\\xff", "\"bad\\udcff\""},
        {"\x80x", "\\x80x", "\"\\udc80x\""},
        {"\xc0\xaf", "\\xc0\\xaf", "\"\\udcc0\\udcaf\""},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\udced\\udca0\\udc80\""},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
        {"cut\xe2\x82", "cut\\xe2\\x82", "\"cut\\udce2\\udc82\""},
        {"\xe2\x82x", "\\xe2\\x82x", "\"\\udce2\\udc82x\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sw::VisibleText(c.name), c.visible) << c.name;
        EXPECT_EQ(sw::JsonString(c.name), c.json) << c.name;
    }
    // No two of the names are shown alike.
    for (const Case& a : cases) {
        for (const Case& b : cases) {
            // Rows are compared by their raw bytes, so this skips a name's comparison with itself,
            // which would trivially be alike.
            if (a.name == b.name) continue;
            // This is what the doubled backslash is for: without it, a name holding the four
            // characters \x1b would look the same as one holding the escape byte.
            EXPECT_NE(sw::VisibleText(a.name), sw::VisibleText(b.name)) << a.name << " " << b.name;
        }
    }
}

// Runs a restore job configured from the plan, as every face does, to its end.
sw::Outcome RunRestoreJob(const sw::Plan& plan) {
    sw::TWriteImage job;
    // The plan has to be in the job before Resume, since it carries the target's identity as it
    // was checked, against which the job compares what it opens.
    sw::Configure(job, plan);
    job.Resume();
    // The result is read after the wait, when the job has ended, and is returned by value because
    // the job itself goes away with this function.
    job.WaitFor();
    return job.Result;
}

// What was checked and confirmed is what gets written: a restore prepared onto a link
// writes nothing when the link names another device by the time the job opens it, or
// when the target was mounted meanwhile; the same plan with nothing changed writes it.
TEST(Prepare, TheJobWritesOnlyTheTargetThatWasChecked) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 4 << 20;
    swt::MakeSparseFile(dir / "a", size);
    // Seeds 11 and 12 mark the two devices and 13 marks the image, so comparing a device with a
    // pattern tells whether it was left alone or written.
    swt::WritePattern(dir / "a", 11, 0, size);
    swt::MakeSparseFile(dir / "b", size);
    swt::WritePattern(dir / "b", 12, 0, size);
    swt::MakeSparseFile(dir / "fs", 16 << 20);
    swt::MakeSparseFile(dir / "small.img", 1 << 20);
    swt::WritePattern(dir / "small.img", 13, 0, 1 << 20);
    // Declared after the directory and its files, so the devices are destroyed first and their
    // backing files are still there at that moment.
    swt::LoopDevice a(dir / "a"), b(dir / "b"), fsDevice(dir / "fs");
    const std::string link = dir / "target";
    // Swaps what the link names. Removing a link takes away the link and not the device behind it,
    // and on the first call, when there is no link yet, remove simply returns false.
    auto pointAt = [&](const std::string& device) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(device, link);
    };

    // The link re-pointed to another device, and to a regular file.
    for (const std::string& other : {b.path(), dir / "b"}) {
        // Both rounds lead to the same storage: first the loop device b, then the plain file that
        // backs it.
        SCOPED_TRACE(other);
        pointAt(a.path());
        const sw::Prepared p = sw::Prepare(sw::Kind::Restore, link, dir / "small.img", sw::Settings{});
        ASSERT_TRUE(p.Startable()) << p.verdict.error.message;
        // The plan must hold an identity for the target at this point; without one the job would
        // have nothing to compare the re-pointed link with.
        EXPECT_TRUE(p.plan.target.known);
        // The link changes between Prepare and the job, so the path in the plan is still the same
        // text and only what it names is different.
        pointAt(other);
        const sw::Outcome o = RunRestoreJob(p.plan);
        EXPECT_EQ(o.result, sw::PassResult::Refused);
        EXPECT_EQ(o.rule, sw::Rule::TargetChanged);
        EXPECT_TRUE(Has(o.error.message, link + " changed since it was checked")) << o.error.message;
        // The count of bytes is the job's own word, so the contents of both devices are read as
        // well, the one that was checked and the one the link names now.
        EXPECT_EQ(o.bytesWritten, 0);
        EXPECT_EQ(swt::ReadDevice(b.path(), 0, size), swt::PatternBytes(12, 0, size));
        EXPECT_EQ(swt::ReadDevice(a.path(), 0, size), swt::PatternBytes(11, 0, size));
    }

    // Mounted between the check and the job.
    {
        pointAt(fsDevice.path());
        const sw::Prepared p = sw::Prepare(sw::Kind::Restore, link, dir / "small.img", sw::Settings{});
        ASSERT_TRUE(p.Startable()) << p.verdict.error.message;
        // Mounted after Prepare has let the restore start, and kept mounted to the end of this
        // block, so the job meets a target in use that was free when it was checked.
        swt::MountedExt4 mounted(fsDevice.path());
        // Taken after mounting, because mounting may itself change the device. The first 1 MiB is
        // the range the image would have replaced.
        const std::vector<uint8_t> before = swt::ReadDevice(fsDevice.path(), 0, 1 << 20);
        const sw::Outcome o = RunRestoreJob(p.plan);
        EXPECT_EQ(o.result, sw::PassResult::Refused);
        EXPECT_EQ(o.rule, sw::Rule::TargetMounted);
        EXPECT_TRUE(Has(o.error.message, link + " is mounted at " + mounted.path())) << o.error.message;
        EXPECT_EQ(swt::ReadDevice(fsDevice.path(), 0, 1 << 20), before);
    }

    // Re-pointed while the job writes, to a device that holds the same bytes: the read-back
    // would vouch for a device nobody wrote, so it does not read it and the restore fails.
    {
        pointAt(a.path());
        swt::WritePattern(dir / "b", 13, 0, 1 << 20);  // b starts as the image does
        const sw::Prepared p = sw::Prepare(sw::Kind::Restore, link, dir / "small.img", sw::Settings{});
        ASSERT_TRUE(p.Startable()) << p.verdict.error.message;
        // Static, so that the progress callback, which captures nothing, can still reach it. It
        // refers to locals of this test, so the job must have finished before they go away, which
        // the wait below sees to.
        static std::function<void()> repoint;
        repoint = [&] { pointAt(b.path()); };
        sw::TWriteImage job;
        sw::Configure(job, p.plan);
        job.OnProgress = [](int64_t, int64_t) {
            // The exchange empties repoint before the call, so the link is moved at the first
            // progress report and later reports do nothing.
            if (repoint) std::exchange(repoint, nullptr)();
        };
        job.Resume();
        job.WaitFor();
        const sw::Outcome& o = job.Result;
        // Failed and not Refused: by now the writing has taken place, and it is the read-back step
        // that cannot vouch for the target.
        EXPECT_EQ(o.result, sw::PassResult::Failed);
        EXPECT_EQ(o.step, sw::Step::VerifyVolume);
        EXPECT_FALSE(o.verified);
        EXPECT_TRUE(Has(o.error.message, "names another file or device now")) << o.error.message;
        // The image went to the device that was checked, even though the link names another one by
        // the end.
        EXPECT_EQ(swt::ReadDevice(a.path(), 0, 1 << 20), swt::PatternBytes(13, 0, 1 << 20));
    }

    // Nothing changed: the plan's target is written through the link.
    pointAt(a.path());
    const sw::Prepared p = sw::Prepare(sw::Kind::Restore, link, dir / "small.img", sw::Settings{});
    ASSERT_TRUE(p.Startable()) << p.verdict.error.message;
    const sw::Outcome o = RunRestoreJob(p.plan);
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    // The target has 4 MiB and the image 1 MiB, so the expected contents are the image's pattern
    // laid over the first quarter, with the last 3 MiB still as they were written at the start.
    std::vector<uint8_t> expected = swt::PatternBytes(11, 0, size);
    const std::vector<uint8_t> image = swt::PatternBytes(13, 0, 1 << 20);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_EQ(swt::ReadDevice(a.path(), 0, size), expected);
}

// "Save map..." of a finished pass writes the map where the user says, but never over
// the image the pass made or the volume it read, whatever the name's spelling.
TEST(SaveMapFile, WritesTheMapButNeverOverTheImageOrTheVolume) {
    swt::TempDir dir;
    const int64_t size = 1 << 20;
    swt::MakeSparseFile(dir / "vol", size);
    swt::WritePattern(dir / "vol", 21, 0, size);
    const sw::Outcome o = sw::CopyVolumeToImage(dir / "vol", dir / "x.img", 1, nullptr, 10240, true);
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    // Kept for comparison after the attempts below, so that a refusal that had already truncated
    // or replaced the image would show.
    const std::vector<uint8_t> image = swt::ReadFile(dir / "x.img");
    // The second name reaches the image by way of "./", so comparing the text of the paths would
    // not be enough. The last is the image's partial name, which is refused although no such file
    // is left.
    for (const std::string& onto : {dir / "x.img", dir / "./x.img", dir / "vol", dir / "x.img.partial"}) {
        SCOPED_TRACE(onto);
        // The result converts to true when there is an error, so true is the wanted answer here
        // and false the wanted one for x.map below.
        const vs::SysError e = sw::SaveMapFile(o, dir / "vol", onto, "test");
        EXPECT_TRUE(e);
        EXPECT_TRUE(Has(e.message, "saving the map would replace it")) << e.message;
    }
    EXPECT_EQ(swt::ReadFile(dir / "x.img"), image);
    EXPECT_EQ(swt::ReadFile(dir / "vol"), swt::PatternBytes(21, 0, size));
    EXPECT_FALSE(vs::PathExists(dir / "x.img.partial"));

    ASSERT_FALSE(sw::SaveMapFile(o, dir / "vol", dir / "x.map", "test"));
    std::string text, why;
    ASSERT_FALSE(vs::ReadTextFile(dir / "x.map", text));
    sw::RescueMap map;
    // The saved text is read back with the parser for maps, given the volume's size, so this
    // checks that the file can be used and not just that it exists.
    ASSERT_TRUE(sw::ParseMap(text, size, map, why)) << why;
    // The pass read the volume without trouble, so the finished areas add up to the full 1 MiB.
    EXPECT_EQ(map.Total(sw::Area::Finished), size);

    // Nor over a clone's target.
    swt::MakeSparseFile(dir / "copy", size);
    // A clone has no image file; its target stands in the outcome instead, and must be protected
    // in the same way.
    const sw::Outcome cloned = sw::CloneVolume(dir / "vol", {dir / "copy"}, 1, nullptr, 10240, true);
    ASSERT_EQ(cloned.result, sw::PassResult::Completed) << cloned.error.message;
    const vs::SysError e = sw::SaveMapFile(cloned, dir / "vol", dir / "copy", "test");
    EXPECT_TRUE(Has(e.message, "saving the map would replace it")) << e.message;
    EXPECT_EQ(swt::ReadFile(dir / "copy"), swt::PatternBytes(21, 0, size));
}

TEST(Describe, OnlyACleanPassIsASuccessAndEveryOtherEndSaysWhatHappened) {
    using R = sw::PassResult;
    using C = vs::SysError::Cause;
    // Builds the fill function for ends that need no more than a result, a step and an error. It
    // captures by value, since the function it returns is called after these parameters are gone.
    auto failure = [](R r, sw::Step step, C cause, const char* msg) {
        return [=](sw::Outcome& o) {
            o.result = r;
            o.step = step;
            o.error = {r == R::Refused ? -1 : 5, msg, cause};
        };
    };
    // The words in has must all appear in the text and those in hasNot must not. The second list
    // matters as much, since a wrong reassurance is worse than a missing detail.
    const struct {
        const char* name;
        sw::Kind kind;
        std::function<void(sw::Outcome&)> fill;
        bool success;
        std::vector<std::string> has, hasNot;
    } table[] = {
        {"clean create", sw::Kind::Create, [](sw::Outcome&) {}, true, {"Completed successfully!"}, {"\n"}},
        {"rescue create: says it was not read back", sw::Kind::Create,
         [](sw::Outcome& o) { o.map = {{0, 4096, sw::Area::Finished}}; },
         true, {"Completed successfully!", "not read back and has no checksum"}, {"Verified"}},
        {"restore of an image smaller than its target", sw::Kind::Restore,
         [](sw::Outcome& o) {
             o.bytesWritten = 3 << 20;
             o.volumeBytes = 8 << 20;
         },
         true, {"Completed successfully!", "The first 3.0 MiB", "the remaining 5.0 MiB keep their contents"}, {}},
        // A restore or clone of the used space writes only its held ranges, in order: the
        // bytes written lie scattered, and none of the words may call them the volume's first.
        {"restore of the used space", sw::Kind::Restore,
         [](sw::Outcome& o) {
             // Ranges are an offset and a length. The lengths 1, 2 and 1 MiB add up to 4 MiB,
             // which leaves 60 of 64 untouched, and the last range ends at 41 MiB, which is byte
             // 42991616.
             o.heldRanges = {{0, 1 << 20}, {20 << 20, 2 << 20}, {40 << 20, 1 << 20}};
             o.heldBytes = o.bytesWritten = 4 << 20;
             o.volumeBytes = 64 << 20;
         },
         true, {"Only the image's held ranges were written: 4.0 MiB in 3 ranges, up to byte 42991616; the other "
                "60.0 MiB of the volume, between and after them, keep their contents."},
         {"The first"}},
        {"stopped restore of the used space", sw::Kind::Restore,
         [](sw::Outcome& o) {
             o.result = R::Cancelled;
             o.heldRanges = {{0, 1 << 20}, {20 << 20, 2 << 20}, {40 << 20, 1 << 20}};
             o.heldBytes = 4 << 20;
             // Written in order, 2 MiB fill the first range and then 1 MiB of the second, which
             // starts at 20 MiB. The position reached is therefore 21 MiB, byte 22020096, and not
             // 2 MiB.
             o.bytesWritten = 2 << 20;
             o.volumeBytes = 64 << 20;
         },
         false, {"Of the image's held ranges (3 ranges, 4.0 MiB), 2.0 MiB were written, in order, up to byte "
                 "22020096; the rest of the volume, between and after them, keeps its old contents."},
         {"The first", "hold the image"}},
        {"restore of the used space with a write error", sw::Kind::Restore,
         [](sw::Outcome& o) {
             o.result = R::Failed;
             o.step = sw::Step::WriteVolume;
             o.error = {5, "", C::Medium};
             o.heldRanges = {{0, 1 << 20}, {20 << 20, 2 << 20}, {40 << 20, 1 << 20}};
             o.heldBytes = 4 << 20;
             // The first range is complete and 4096 bytes of the second are written, so the
             // position is 20 MiB plus 4096, byte 20975616.
             o.bytesWritten = (1 << 20) + 4096;
             o.failedAt = (20 << 20) + 4096;
             // The end of the second range, 22 MiB or byte 23068672. Failed writes may have
             // altered bytes beyond the last good one, so the text may call the old contents kept
             // only after this point.
             o.changedTo = 22 << 20;
             o.volumeBytes = 64 << 20;
         },
         false, {"Of the image's held ranges (3 ranges, 4.0 MiB), 1.0 MiB were written, in order, up to byte 20975616, "
                 "where writing failed; the writes that failed may have changed the ranges' bytes up to byte 23068672. "
                 "The rest of the volume, between the ranges and after byte 23068672, keeps its old contents."},
         {"holds the image's bytes up to"}},
        {"stopped clone of the used space", sw::Kind::Clone,
         [](sw::Outcome& o) {
             o.result = R::Cancelled;
             o.heldRanges = {{4096, 8192}, {1 << 20, 4096}};
             o.heldBytes = 12288;
             // These 8192 bytes fill the first range exactly. It starts at 4096, so the position
             // reached is byte 12288, the end of that range and not the start of the next.
             o.bytesWritten = 8192;
             o.volumeBytes = 2 << 20;
         },
         false, {"Of the source's used space (2 ranges, 12.0 KiB), 8.0 KiB were written, in order, up to byte 12288"},
         {"The first", "hold the source"}},
        {"scan with bad stretches", sw::Kind::Scan,
         [](sw::Outcome& o) {
             o.result = R::CompletedWithBadBlocks;
             o.badBlocks = 7;
             // Seven ranges, of which the text lists five. The fifth starts at 16384 and is the
             // last one shown; the one at 20480 must not appear and is counted in "and 2 more".
             for (int i = 0; i < 7; ++i) o.badRanges.push_back({int64_t(i) * 4096, 512});
         },
         false, {"7 unreadable", "bytes 0 to 511", "bytes 16384 to 16895", "and 2 more"},
         {"Completed successfully", "bytes 20480"}},
        {"create without rights to the volume", sw::Kind::Create,
         failure(R::Failed, sw::Step::OpenVolume, C::AccessDenied, "open /dev/sdz: Permission denied"), false,
         {"Create an Image failed (open volume)", "Permission denied", vs::AccessHint()}, {}},
        {"create without rights to the image's folder", sw::Kind::Create,
         failure(R::Failed, sw::Step::CreateImage, C::AccessDenied, "create /ro/x.img.partial: Permission denied"),
         false, {"Permission denied", "No image was made"}, {vs::AccessHint()}},
        {"restore write error at a known byte", sw::Kind::Restore,
         [](sw::Outcome& o) {
             o.result = R::Failed;
             o.step = sw::Step::WriteVolume;
             o.error = {5, "write at byte 2098688: Input/output error", C::Medium};
             o.failedBlock = 2049;
             // With 1 KiB blocks, block 2049 starts at byte 2098176, so the failure lies 512 bytes
             // into it. The text has to give the byte as well as the block.
             o.failedAt = 2098688;
             o.bytesWritten = 2098688;
         },
         false, {"Restore from an Image failed (write volume) at block 2049", "Input/output error",
                 "up to byte 2098688"}, {vs::AccessHint()}},
        {"refused create", sw::Kind::Create,
         failure(R::Refused, sw::Step::CheckImage, C::AlreadyExists, "x.img already exists"), false,
         {"Create an Image did not start", "x.img already exists"}, {"Completed successfully", "No image"}},
        {"refused restore", sw::Kind::Restore,
         failure(R::Refused, sw::Step::CheckTarget, C::InUse, "/dev/sdz is mounted at /mnt"), false,
         {"nothing was written to the volume", "mounted at /mnt"}, {}},
        {"flaky block read on a retry", sw::Kind::Create,
         [](sw::Outcome& o) {
             o.result = R::CompletedWithBadBlocks;
             // A bad block with no bad ranges means that a retry did read it, so the text must not
             // speak of zeros. The next row has ranges, and there it must.
             o.badBlocks = 1;
         },
         false, {"1 block(s) needed more than one read", "every byte was read"}, {"zeros", "Completed successfully"}},
        {"create with zeroed sectors", sw::Kind::Create,
         [](sw::Outcome& o) {
             o.result = R::CompletedWithBadBlocks;
             o.badBlocks = 2;
             o.badRanges = {{4096, 512}, {8192, 512}};
         },
         false, {"2 bad block(s)", "zeros in the image", "bytes 4096 to 4607"}, {"every byte was read"}},
        {"stopped create", sw::Kind::Create,
         [](sw::Outcome& o) {
             o.result = R::Cancelled;
             o.blockBytes = 1024;
             // The blocks done are worked out from the bytes: 5120 bytes in blocks of 1024 make 5
             // of the 9.
             o.bytesRead = o.bytesWritten = 5 * 1024;
             o.blocks = 9;
             o.image = "/i/x.img";
             o.partialImage = "/i/x.img.partial";
         },
         false, {"stopped after 5 of 9 blocks", "kept in /i/x.img.partial", "not a finished image"}, {"-1"}},
        // Images people keep: "Verified" only where the read-back matched.
        {"verified compressed create", sw::Kind::Create,
         [](sw::Outcome& o) {
             o.image = "/i/x.img.zst";
             o.imageBytes = 8 << 20;
             // 8 MiB of data stored in 2 MiB gives the ratio of 4.00 in the text.
             o.storedBytes = 2 << 20;
             o.xxh128 = "00112233445566778899aabbccddeeff";
             o.sha256 = std::string(64, 'a');
             o.sidecar = "/i/x.img.zst.sha256";
             o.verifyAsked = o.verified = true;
         },
         true, {"Image: /i/x.img.zst, 8.0 MiB of data in 2.0 MiB (zstd, ratio 4.00)", "XXH3-128: 0011", "SHA-256: aaaa",
                "Checksum file: /i/x.img.zst.sha256", "Verified: the image read back equal"}, {}},
        {"sparse create not read back", sw::Kind::Create,
         [](sw::Outcome& o) {
             o.image = "/i/x.img";
             // Equal sizes mean that nothing was compressed, so no ratio is expected, and the
             // smaller allocated size is what makes the file sparse.
             o.imageBytes = o.storedBytes = 16 << 20;
             o.allocatedBytes = 4 << 20;
         },
         true, {"Image: /i/x.img, 16.0 MiB, of which 4.0 MiB allocated (sparse)"}, {"Verified", "SHA-256"}},
        {"restore whose read-back differs", sw::Kind::Restore,
         [](sw::Outcome& o) {
             o.result = R::Failed;
             o.step = sw::Step::VerifyVolume;
             o.error = {-1, "the read-back of /dev/sdz differs from what was written, first at bytes 4096 to 8191", C::Other};
             o.bytesWritten = 1 << 20;
             // A read-back was asked for, but verified stays unset, so the text may not claim that
             // the volume holds the image although 1 MiB was written.
             o.verifyAsked = true;
             o.differingRanges = {{4096, 4096}};
         },
         false, {"Restore from an Image failed (verify volume)", "did not read back as the image",
                 "First differing ranges:", "bytes 4096 to 8191 (4096 bytes)"},
         {"Verified", "hold the image"}},
        {"create whose read-back differs", sw::Kind::Create,
         [](sw::Outcome& o) {
             o.result = R::Failed;
             o.step = sw::Step::VerifyImage;
             o.error = {-1, "the read-back of /i/x.img.partial differs", C::Other};
             o.image = "/i/x.img";
             // The image is still under its partial name when the read-back differs, and the text
             // points there and says that it is not a finished image.
             o.partialImage = "/i/x.img.partial";
             o.bytesWritten = 1 << 20;
         },
         false, {"failed (verify image)", "/i/x.img.partial", "not a finished image"}, {"Verified", "read so far"}},
        {"verify that found differences", sw::Kind::Verify,
         [](sw::Outcome& o) {
             o.result = R::Differs;
             o.image = "/i/x.img";
             o.differingBytes = 3;
             // Ranges are printed with their last byte included, so offset 20 with length 2 reads
             // as bytes 20 to 21. The lengths 1 and 2 add up to the 3 bytes that differ.
             o.differingRanges = {{10, 1}, {20, 2}};
         },
         false, {"The volume differs from the image /i/x.img: 3 byte(s) differ", "bytes 20 to 21 (2 bytes)"},
         {"Completed", "Verified"}},
        {"verify against a checksum file", sw::Kind::Verify,
         [](sw::Outcome& o) {
             o.image = "/i/x.img";
             o.sidecar = "/i/x.img.sha256";
             o.verifyAsked = o.verified = true;
         },
         true, {"Verified: /i/x.img matches its checksum file /i/x.img.sha256"}, {}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // The two-argument helper above fills the outcome and describes it; the whole text is then
        // searched, so a phrase may stand in any of its lines.
        const sw::Description d = Describe(row.kind, row.fill);
        const std::string text = d.Text();
        EXPECT_EQ(d.success, row.success);
        // The title follows success alone, so a pass that ended with bad blocks or was stopped
        // carries the same warning title as a failure.
        EXPECT_EQ(d.title, row.success ? "Information" : "Warning");
        for (const std::string& h : row.has) EXPECT_TRUE(Has(text, h)) << text;
        for (const std::string& h : row.hasNot) EXPECT_FALSE(Has(text, h)) << text;
    }
}

TEST(ProgressFigures, TheShareDoneEndsAtAHundredAndTheBarFitsAnInt) {
    // The index is that of the block just finished, so the blocks done are one more, and the share
    // is rounded down: 998 of 1000 is 999 done, 99.9 percent, shown as 99. An index of -1 means
    // that nothing is done yet.
    const struct {
        int64_t index, blocks;
        int percent, barMaximum, barValue;
    } table[] = {
        {999, 1000, 100, 1000, 1000},   {499, 1000, 50, 1000, 500},  {998, 1000, 99, 1000, 999},
        {6, 7, 100, 7, 7},              {0, 7, 14, 7, 1},            {-1, 10, 0, 10, 0},
        {9999, 10000, 100, 10000, 10000},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.index) + " of " + std::to_string(row.blocks));
        const sw::Figures f = sw::ProgressFigures(row.index, row.blocks);
        EXPECT_EQ(f.percent, row.percent);
        EXPECT_EQ(f.barMaximum, row.barMaximum);
        EXPECT_EQ(f.barValue, row.barValue);
        EXPECT_EQ(f.text, std::to_string(row.percent) + "% is done...");
    }
    // A pass of more blocks than an int holds: a 100 TiB volume in 10 KiB blocks.
    const int64_t blocks = int64_t(5) << 31;
    // 10737418240 blocks do not fit an int, so the bar cannot count blocks here as it does in the
    // table and has to be scaled.
    const sw::Figures last = sw::ProgressFigures(blocks - 1, blocks);
    const sw::Figures mid = sw::ProgressFigures(blocks / 2 - 1, blocks);
    // A block count cut down to an int could come out as zero or negative, which would leave the
    // bar without a range.
    EXPECT_GT(last.barMaximum, 0);
    EXPECT_EQ(last.barValue, last.barMaximum);
    // Scaling to whole steps may round, so the middle is allowed to be one step off. The end,
    // checked above, is not.
    EXPECT_LE(std::abs(mid.barValue - last.barMaximum / 2), 1);
    EXPECT_EQ(mid.percent, 50);
    // One block is still to come, a share that rounds down to 99. A hundred must not be shown
    // until the last block is done.
    EXPECT_EQ(sw::ProgressFigures(blocks - 2, blocks).percent, 99);
    EXPECT_EQ(sw::ProgressFigures(41, 100, true).text, "42% is done... (paused)");
}

TEST(ReportChannel, TheLatestProgressWinsTheDoneReportComesLastAndWakesAreFew) {
    sw::ReportChannel channel;
    // Atomic because the wake function may run on the job's thread while this thread goes on.
    std::atomic<int> wakes{0};
    channel.SetWake([&] { ++wakes; });
    channel.Reset();
    // A pass of a million blocks reporting as fast as it can, with a receiver that takes
    // now and then: it never sees an index go back, and the done report comes with the
    // last progress.
    constexpr int64_t kBlocks = 1000000;
    std::thread job([&] {
        // The bad count is derived from the index, 523 for index 523456 for example, so a receiver
        // handed the index of one report with the count of another would notice.
        for (int64_t i = 0; i < kBlocks; ++i) channel.Progress(i, i / 1000);
        channel.Done();
    });
    // Starts below the first index, so that a first report with index 0 also counts as progress.
    int64_t seen = -1;
    int takes = 0;
    for (;;) {
        const sw::ReportChannel::Taken t = channel.Take();
        ++takes;
        if (t.progress) {
            // Strictly greater: a report that was already taken must not be handed out a second
            // time, and an older one must not follow a newer.
            ASSERT_GT(t.index, seen);
            ASSERT_EQ(t.badCount, t.index / 1000);
            seen = t.index;
        }
        // Checked after the progress, because the last take may bring both, and leaving earlier
        // would lose the final index.
        if (t.done) break;
        // The pause lets many reports pile up between two takes, so that newer ones have to
        // replace those not yet taken.
        std::this_thread::sleep_for(1ms);
    }
    // Joined before the wakes are counted, so that no late call can still raise the number.
    job.join();
    // Reports in between may be skipped, but the last one may not, or a finished pass would be
    // shown short of its end.
    EXPECT_EQ(seen, kBlocks - 1);
    // One wake per take at most, and one for the done report.
    EXPECT_LE(wakes.load(), takes + 1);
    EXPECT_GE(wakes.load(), 1);
    // Nothing arrives after the done report.
    EXPECT_FALSE(channel.Take().progress);

    // Without a wake function, a receiver waits on the channel itself.
    sw::ReportChannel waiting;
    waiting.Reset();
    // Nothing has been reported yet, so the wait must run out and say so by returning false.
    EXPECT_FALSE(waiting.Wait(10ms));
    // Reports from a second thread after a short delay, so the wait below is likely to have begun
    // already and has to be ended by the report.
    std::thread done([&] {
        std::this_thread::sleep_for(20ms);
        waiting.Done();
    });
    // The five seconds are an upper limit for a slow machine; the wait is expected to return when
    // the done report arrives, about 20 ms in.
    EXPECT_TRUE(waiting.Wait(5s));
    done.join();
    // A successful wait does not use the report up: the channel still says that it is done
    // afterwards.
    EXPECT_TRUE(waiting.IsDone());
}

}  // namespace
