/*
 * Reads and writes files and raw volumes for the tests through plain kernel32 calls, runs shell
 * commands on the host beside Wine, and keeps scratch folders. The reads go through one loop that
 * either fills the whole buffer or throws, and handles close themselves when an exception passes.
 * Failures surface as std::runtime_error, mostly with the Windows error code. A host command and
 * its caller share only temp files: the shell writes them under their host names, and the caller
 * polls and reads them under their Windows names.
 */
#include "WinTestEnv.h"

#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include <stdexcept>

namespace swt {

namespace {
// Reads the thread's last error while building the message, so call it before another API call can
// replace that error. It returns the exception; the caller throws it.
std::runtime_error Fail(const std::string& what) {
    return std::runtime_error(what + " (error " + std::to_string(GetLastError()) + ")");
}

// Owns one CreateFileA handle. A failed open gives INVALID_HANDLE_VALUE, not null, so that is the
// value left unclosed.
struct Closer {
    HANDLE h;
    ~Closer() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Each pass carries its own position in the OVERLAPPED, so the handle's file pointer never needs
// setting. A length of 0 reads nothing and succeeds.
void ReadExactly(HANDLE h, void* buf, size_t length, int64_t offset, const std::string& what) {
    size_t done = 0;
    while (done < length) {
        OVERLAPPED ov{};
        const uint64_t at = static_cast<uint64_t>(offset) + done;
        // The 64-bit position is split in two: 5 GiB, 0x140000000, gives Offset 0x40000000 and
        // OffsetHigh 1.
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        // At most 64 MiB a call, so the count fits a DWORD; 100 MiB goes as 64 and then 36. The
        // cap is a multiple of the sector size, which keeps later positions and buffer addresses
        // aligned for unbuffered handles.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 26));
        if (!ReadFile(h, static_cast<char*>(buf) + done, want, &n, &ov)) throw Fail("read " + what);
        // A successful read of no bytes would otherwise repeat forever.
        if (n == 0) throw std::runtime_error("read " + what + ": ends early");
        done += n;
    }
}
}  // namespace

std::vector<uint8_t> ReadFileRange(const std::string& path, int64_t offset, size_t length) {
    Closer f{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) throw Fail("open " + path);
    std::vector<uint8_t> bytes(length);
    ReadExactly(f.h, bytes.data(), length, offset, path);
    return bytes;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    Closer f{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) throw Fail("open " + path);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size)) throw Fail("size " + path);
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    ReadExactly(f.h, bytes.data(), bytes.size(), 0, path);
    return bytes;
}

void WriteFileRange(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
    // OPEN_EXISTING patches the file in place: bytes outside the range stay, and a missing file is
    // an error.
    Closer f{CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) throw Fail("open " + path);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD n = 0;
    if (!WriteFile(f.h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &ov) ||
        n != bytes.size())
        throw Fail("write " + path);
}

void WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    Closer f{CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) throw Fail("create " + path);
    DWORD n = 0;
    // For empty bytes the creation alone is enough.
    if (!bytes.empty() &&
        (!WriteFile(f.h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n != bytes.size()))
        throw Fail("write " + path);
}

std::vector<uint8_t> ReadRawVolume(const std::string& letterColon, int64_t offset, size_t length) {
    // Cuts "X:\" to "X:", giving \\.\X:, the volume itself; with the trailing backslash it would
    // name the root folder.
    const std::string path = "\\\\.\\" + letterColon.substr(0, 2);
    Closer f{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) throw Fail("open " + path);
    // Unbuffered reads need a sector-aligned buffer, which a vector does not promise, so the bytes
    // land here first and are copied. Asking for at least 1 byte keeps null meaning out of memory.
    void* buf = _aligned_malloc(length ? length : 1, 4096);
    if (!buf) throw std::runtime_error("out of memory");
    try {
        ReadExactly(f.h, buf, length, offset, path);
    } catch (...) {
        _aligned_free(buf);
        throw;
    }
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + length);
    _aligned_free(buf);
    return bytes;
}

// When one vector is a prefix of the other, the answer is the shorter length: {1,2} against
// {1,2,3} gives 2.
int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

std::string HostPath(const std::string& windowsPath) {
    // Wine's kernel32 converts paths; looked up by name, so that the test programs still
    // import nothing a Windows system lacks.
    using Convert = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    // On Windows itself the lookup finds nothing, so this function, and RunHost with it, works
    // only under Wine.
    if (!convert) throw std::runtime_error("not running under Wine: no wine_get_unix_file_name");
    std::wstring wide(windowsPath.size() + 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    char* unixName = convert(wide.c_str());
    if (!unixName) throw std::runtime_error("no host path for " + windowsPath);
    std::string host = unixName;
    // Wine allocates the name on the process heap, so it is freed there once copied.
    HeapFree(GetProcessHeap(), 0, unixName);
    return host;
}

// The command runs in a subshell, so an exit inside it ends only that subshell and the status is
// still written.
int RunHost(const std::string& command, std::string* out) {
    // The whole script stands in double quotes on the command line; another one would end it
    // early.
    if (command.find('"') != std::string::npos) throw std::runtime_error("a double quote in: " + command);
    char base[MAX_PATH + 1] = {};
    if (!GetTempPathA(sizeof base, base)) throw Fail("GetTempPathA");
    static int runs = 0;
    // Process id and run number keep the files of parallel programs and successive runs apart, as
    // in sw-host-1234-1.
    const std::string stem = std::string(base) + "sw-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++runs);
    const std::string outHost = HostPath(stem + ".out");
    const std::string statusHost = HostPath(stem + ".status");
    // Wine starts a Unix program for CreateProcess but reports neither its end nor its
    // exit status: the shell writes the status last, into a file that appears whole.
    std::string line = "/bin/sh -c \"( " + command + " ) >'" + outHost + "' 2>&1; echo $? >'" + statusHost +
                       ".part'; mv '" + statusHost + ".part' '" + statusHost + "'\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        throw Fail("start /bin/sh for " + command);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const std::string status = stem + ".status";
    // Polls every 20 ms and gives up after about ten minutes of sleeping.
    for (int waited = 0; GetFileAttributesA(status.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 20) {
        if (waited > 600000) throw std::runtime_error("no end of: " + command);
        Sleep(20);
    }
    const std::vector<uint8_t> code = ReadWholeFile(status);
    // The status is written after the subshell ends, so its output is in the file by now.
    if (out) {
        const std::vector<uint8_t> text = ReadWholeFile(stem + ".out");
        out->assign(text.begin(), text.end());
    }
    DeleteFileA(status.c_str());
    DeleteFileA((stem + ".out").c_str());
    // The file holds text such as "127" and a newline, where atoi stops.
    return std::atoi(std::string(code.begin(), code.end()).c_str());
}

ScratchDir::ScratchDir() {
    char base[MAX_PATH + 1] = {};
    if (!GetTempPathA(sizeof base, base)) throw Fail("GetTempPathA");
    // CreateDirectoryA itself decides whether a name is free: a taken one moves on to the next
    // number, and another error throws instead of looping.
    for (unsigned i = GetTickCount() ^ GetCurrentProcessId();; ++i) {
        const std::string p = std::string(base) + "sw-test-" + std::to_string(i);
        if (CreateDirectoryA(p.c_str(), nullptr)) {
            path_ = p;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) throw Fail("create " + p);
    }
}

// Deletes only files directly inside. RemoveDirectoryA needs an empty folder, so a subfolder or a
// file still open leaves it behind without an error; close files before this runs.
ScratchDir::~ScratchDir() {
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((path_ + "\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = fd.cFileName;
            if (name != "." && name != "..") DeleteFileA((path_ + "\\" + name).c_str());
        } while (FindNextFileA(find, &fd));
        FindClose(find);
    }
    RemoveDirectoryA(path_.c_str());
}

}  // namespace swt
