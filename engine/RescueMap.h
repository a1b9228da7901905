// The state of every byte of a volume during a rescue, and its file: GNU ddrescue's
// documented mapfile format, so that ddrescue, ddrescuelog and the viewers that read that
// format accept it. The map is the single truth of what is done: a run that stops at any
// moment and starts again with it never reads a finished byte twice.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sw {

// What is known of a stretch of the volume (the mapfile's block status characters).
enum class Area : char {
    NonTried = '?',    // not read yet
    NonTrimmed = '*',  // a larger read failed here; its edges are not read sector by sector yet
    NonScraped = '/',  // its edges are done; the sectors inside are not all tried
    BadSector = '-',   // tried sector by sector: unreadable
    Finished = '+',    // read and kept
};

// What the rescue is doing (the mapfile's current status characters).
enum class RescuePhase : char {
    Copying = '?',
    Trimming = '*',
    Scraping = '/',
    Retrying = '-',
    Finished = '+',
};

// Which volume a map belongs to: its length, the XXH3-128 of its first and of its last
// 4 KiB (empty where they could not be read), and its name when the map was made (for
// messages only: a disk can come back under another name). Maps of other tools carry
// none of it (size -1).
struct VolumeTag {
    int64_t size = -1;
    std::string head;
    std::string tail;
    std::string name;
    bool Known() const { return size >= 0; }
};

// Which drive a clone's map wrote onto: its length and what the system tells it by
// (a disk's serial number and world wide name, a loop device's backing file, a
// partition's first byte on its disk, a regular file's device and inode), each empty
// where the system gives none, and its name then (for messages only). Maps of a create,
// of other tools and of earlier Sectorwise versions carry none (size -1).
struct TargetTag {
    int64_t size = -1;
    std::string kind;  // "file", "loop", "disk", "partition", ...
    std::string serial;
    std::string wwn;
    std::string backing;
    std::string start;
    std::string file;
    std::string name;
    bool Known() const { return size >= 0; }
};

// Whether a recorded target and the drive given now are the same: false with why where
// the length, the kind or anything both tell differ. `proven` says whether something
// that names one drive alone (a serial number, a world wide name, a backing file, a
// file's inode) was told both times and matched.
bool SameTarget(const TargetTag& recorded, const TargetTag& now, bool& proven, std::string& why);

// The bytes a tag's head and tail cover of a volume of `size` bytes.
constexpr int64_t kTagBytes = 4096;
int64_t TagHeadBytes(int64_t size);
int64_t TagTailStart(int64_t size);

// Whether a recorded tag and the volume's tag now describe the same volume: false with
// why when the sizes or a head or tail read both times differ. `compared` says whether
// a head or a tail could be compared at all.
bool SameVolume(const VolumeTag& recorded, const VolumeTag& now, bool& compared, std::string& why);

struct MapExtent {
    int64_t pos = 0;
    int64_t size = 0;
    Area status = Area::NonTried;
    bool operator==(const MapExtent&) const = default;
};

class RescueMap {
public:
    RescueMap() = default;
    // A volume of size bytes, nothing tried.
    explicit RescueMap(int64_t size);

    int64_t Size() const { return size_; }
    // Gives [pos, pos + size) the status, merging with neighbours of the same status.
    void Set(int64_t pos, int64_t size, Area status);
    Area At(int64_t pos) const;
    // The first stretch of that status that ends after from (its part from `from` on
    // when `from` lies inside it). False when there is none.
    bool NextFrom(int64_t from, Area status, int64_t& pos, int64_t& size) const;
    // The last stretch of that status that starts before end (its part before `end`).
    bool PreviousBefore(int64_t end, Area status, int64_t& pos, int64_t& size) const;
    int64_t Total(Area status) const;
    std::vector<MapExtent> Extents() const;

    RescuePhase phase = RescuePhase::Copying;
    int64_t currentPos = 0;
    int pass = 1;
    VolumeTag volume;  // written into the map's heading as a comment
    TargetTag target;  // a clone's: the drive it writes, written beside it

private:
    int64_t size_ = 0;
    std::map<int64_t, MapExtent> extents_;  // by position; contiguous, covering [0, size)
};

// The mapfile text: heading comments (the command line and the volume's tag, their
// control characters and backslashes escaped so that they stay one comment line), the
// status line, the list of blocks.
std::string FormatMap(const RescueMap& map, const std::string& commandLine);

// Reads a mapfile's text into map, with the volume's and the target's tags where the
// heading has them;
// false with why when it is not one, or when its blocks do not cover [0, size) of a
// volume of that size exactly.
bool ParseMap(const std::string& text, int64_t size, RescueMap& map, std::string& why);

}  // namespace sw
