// The running system on Linux: which disks hold it.
#include "PosixCommon.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vs {

namespace {

// The mount points whose loss stops the running system.
bool IsSystemMount(const std::string& point) {
    return point == "/" || point == "/boot" || point == "/boot/efi" || point == "/usr";
}

}  // namespace

namespace posix {

std::vector<SystemPart> RunningSystem() {
    std::vector<SystemPart> parts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, majmin, root, point;
        ls >> id >> parent >> majmin >> root >> point;
        point = UnescapeMountPath(point);
        if (!IsSystemMount(point)) continue;
        // The source after " - fstype": a device node where there is one (btrfs and
        // others report an anonymous device number instead of the disk's).
        std::string source;
        const size_t dash = line.find(" - ");
        if (dash != std::string::npos) {
            std::istringstream rest(line.substr(dash + 3));
            std::string fstype;
            rest >> fstype >> source;
            source = UnescapeMountPath(source);
        }
        dev_t dev = 0;
        if (!BlockDeviceNumber(source, dev)) {
            unsigned ma = 0, mi = 0;
            if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) continue;
            dev = makedev(ma, mi);
            if (SysDirOf(dev).empty()) continue;  // not on a block device: tmpfs, overlay
        }
        parts.push_back({point, DisksUnder(dev)});
    }
    std::ifstream swaps("/proc/swaps");
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream ls(line);
        std::string name, type;
        ls >> name >> type;
        name = UnescapeMountPath(name);
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) continue;
        parts.push_back({"swap " + name, DisksUnder(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev)});
    }
    return parts;
}

std::vector<std::string> UsesOn(const std::set<dev_t>& disks, const std::vector<SystemPart>& system) {
    std::vector<std::string> uses;
    for (const SystemPart& part : system) {
        const bool shared = std::any_of(part.disks.begin(), part.disks.end(),
                                        [&](dev_t d) { return disks.count(d) != 0; });
        if (shared && std::find(uses.begin(), uses.end(), part.use) == uses.end()) uses.push_back(part.use);
    }
    return uses;
}

}  // namespace posix

std::vector<std::string> SystemUses(const std::string& root) {
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return {};
    return UsesOn(DisksUnder(dev), RunningSystem());
}

}  // namespace vs
