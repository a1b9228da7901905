// What the Windows tests share: the volumes scripts/test-win32.sh prepared (named by
// environment variables), reference bytes read with plain kernel32 calls (never through
// the backend under test), and a scratch folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace swt {

// The variable's text, or empty when unset.
inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

inline int64_t EnvInt(const char* name) {
    const std::string v = Env(name);
    return v.empty() ? -1 : std::strtoll(v.c_str(), nullptr, 10);
}

// Skips the test when the script did not prepare the named volume.
#define SW_REQUIRE_ENV(var)                                                                \
    do {                                                                                   \
        if (::swt::Env(var).empty())                                                       \
            GTEST_SKIP() << var << " is not set: run scripts/test-win32.sh, which maps "   \
                                   "loop devices to drive letters under Wine";             \
    } while (0)

// Whole file, or length bytes at offset, through CreateFileA/ReadFile.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
std::vector<uint8_t> ReadFileRange(const std::string& path, int64_t offset, size_t length);
void WriteFileRange(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes);
// A new file holding bytes (fails when it exists).
void WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes);

// length bytes of \\.\X: at offset (offset and length multiples of 512), read with a
// plain unbuffered handle.
std::vector<uint8_t> ReadRawVolume(const std::string& letterColon, int64_t offset, size_t length);

// Where two byte vectors first differ, or -1 when they are equal (sizes included).
int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The path of a Windows file on the machine Wine runs on (Wine's own conversion).
std::string HostPath(const std::string& windowsPath);
// Runs COMMAND with /bin/sh on the machine Wine runs on (its standard tools beside ours)
// and waits for it to end; its exit status, out what it printed (both streams). The
// command holds no double quote.
int RunHost(const std::string& command, std::string* out = nullptr);

// A fresh folder under the Windows temp folder, removed with its files.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

}  // namespace swt
