// The drive directory on Windows: drive letters and their details, the volume Windows
// runs from, and what lies on which drive.
#include "Win32Common.h"

#include <cctype>
#include <utility>

namespace vs {

namespace win32 {

// "E:\", "E:", "e:", "E:/" and "\\.\E:" name drive E; anything else is a file path.
bool DriveLetterOf(const std::string& root, char& letter) {
    std::string s = root;
    if (s.size() >= 4 && (s.compare(0, 4, "\\\\.\\") == 0 || s.compare(0, 4, "//./") == 0))
        s = s.substr(4);
    if (s.size() < 2 || s.size() > 3) return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':') return false;
    if (s.size() == 3 && s[2] != '\\' && s[2] != '/') return false;
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return true;
}

std::string RootOf(char letter) { return std::string(1, letter) + ":\\"; }

}  // namespace win32

DriveType GetDriveType(const std::string& root) {
    char letter = 0;
    if (!DriveLetterOf(root, letter)) return DriveType::Unknown;
    switch (::GetDriveTypeA(RootOf(letter).c_str())) {
        case DRIVE_REMOVABLE: return DriveType::Removable;
        case DRIVE_FIXED: return DriveType::Fixed;
        case DRIVE_REMOTE: return DriveType::Remote;
        case DRIVE_CDROM: return DriveType::CdRom;
        case DRIVE_RAMDISK: return DriveType::RamDisk;
        default: return DriveType::Unknown;
    }
}

std::vector<DriveInfo> ListDrives() {
    QuietCriticalErrors();
    std::vector<DriveInfo> drives;
    char buf[1025] = {};
    DWORD n = GetLogicalDriveStringsA(sizeof buf - 1, buf);
    if (n == 0 || n >= sizeof buf) return drives;
    for (DWORD i = 0; i < n && buf[i];) {
        const std::string root(buf + i);
        i += static_cast<DWORD>(root.size()) + 1;
        DriveInfo d;
        d.root = root;
        d.type = GetDriveType(root);
        d.kind = "drive";
        d.size = VolumeSize(root);
        char label[MAX_PATH + 1] = {};
        char fsName[MAX_PATH + 1] = {};
        if (d.type != DriveType::Remote &&
            GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr,
                                  fsName, sizeof fsName)) {
            d.label = label;
            d.fsType = fsName;
            d.description = label;
        }
        d.systemUses = SystemUses(root);
        d.source = "system";
        drives.push_back(std::move(d));
    }
    return drives;
}

std::string DevicePath(const std::string& root) {
    char letter = 0;
    if (!DriveLetterOf(root, letter)) return root;
    return std::string("\\\\.\\") + letter + ":";
}

std::vector<std::string> MountPoints(const std::string&) {
    // Windows has no mount table to consult here; OpenVolumeForWrite's lock refuses a
    // volume that is in use.
    return {};
}

std::vector<std::string> UsersOf(const std::string&) {
    // The volume lock in OpenVolumeForWrite and the share modes of file handles refuse a
    // volume or file that something else has open.
    return {};
}

bool SharesStorage(const std::string& a, const std::string& b) {
    // A drive holds every file whose full path starts with its letter; two files share
    // storage when they are the same file.
    char la = 0, lb = 0;
    const bool da = DriveLetterOf(a, la);
    const bool db = DriveLetterOf(b, lb);
    const std::string fa = da ? std::string() : FullPath(a);
    const std::string fb = db ? std::string() : FullPath(b);
    auto letterOf = [](const std::string& full) {
        return full.size() >= 2 && full[1] == ':' ? static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])))
                                                  : '\0';
    };
    if (da && db) return la == lb;
    if (da) return letterOf(fb) == la;
    if (db) return letterOf(fa) == lb;
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, fa.c_str(), -1, fb.c_str(), -1) == CSTR_EQUAL;
}

// ---- The running system, one drive, drives coming and going ----

std::vector<std::string> SystemUses(const std::string& root) {
    // The volume Windows runs from; the volumes of the same disk are not told apart here.
    char letter = 0;
    char windows[MAX_PATH + 1] = {};
    const UINT n = GetSystemWindowsDirectoryA(windows, sizeof windows);
    if (!DriveLetterOf(root, letter) || n == 0 || n > MAX_PATH) return {};
    if (std::toupper(static_cast<unsigned char>(windows[0])) != std::toupper(static_cast<unsigned char>(letter)))
        return {};
    return {windows};
}

bool DescribeDrive(const std::string& root, DriveInfo& out) {
    for (DriveInfo& d : ListDrives()) {
        if (d.root != root) continue;
        out = std::move(d);
        return true;
    }
    return false;
}

// Windows tells of new volumes through window messages, which this backend does not
// receive; the list follows them when refreshed.
struct DriveWatch::State {};
DriveWatch::DriveWatch() = default;
DriveWatch::~DriveWatch() = default;
SysError DriveWatch::Start() {
    return Condition(SysError::Cause::Other, "watch the drives: not offered on Windows; refresh the list instead");
}
intptr_t DriveWatch::Notifier() const { return -1; }
bool DriveWatch::TakeEvents() { return false; }

}  // namespace vs
