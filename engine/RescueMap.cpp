/*
 * Keeps the status of a volume's bytes as a sorted set of stretches, and turns that state into
 * mapfile text and back. Updates go through Set, which keeps the stretches contiguous and merged,
 * and the searches and totals walk that same set. FormatMap writes the heading, the status line
 * and the blocks, and ParseMap rebuilds a map from them by calling Set block by block. The volume
 * and target tags travel as heading comments in an escaped form, so the writing and the reading
 * helpers must change together. Two comparisons tell whether recorded tags fit the volume and the
 * drive at hand.
 */
#include "RescueMap.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace sw {

// An empty volume gets no extent at all, so the members below must cope with an empty container.
RescueMap::RescueMap(int64_t size) : size_(size) {
    if (size > 0) extents_[0] = {0, size, Area::NonTried};
}

// Works by cutting at both edges, dropping what lies between and inserting one new extent. With
// 100 untried bytes, Set(20, 30, Finished) leaves [0, 20) untried, [20, 50) finished and [50, 100)
// untried. A range that is empty once clamped to the volume changes nothing.
void RescueMap::Set(int64_t pos, int64_t size, Area status) {
    pos = std::max<int64_t>(pos, 0);
    int64_t end = std::min(pos + size, size_);
    if (end <= pos) return;
    // Split the extents that straddle the range's edges, then replace what lies inside.
    auto split = [this](int64_t at) {
        // upper_bound then one step back finds the extent that holds the position. The edge needs
        // no cut when an extent already starts there or when the position is the volume's end.
        auto it = extents_.upper_bound(at);
        if (it == extents_.begin()) return;
        --it;
        MapExtent& e = it->second;
        if (e.pos == at || e.pos + e.size <= at) return;
        // The tail is copied before the extent is shortened, because its length comes from the old
        // size.
        const MapExtent tail{at, e.pos + e.size - at, e.status};
        e.size = at - e.pos;
        extents_[at] = tail;
    };
    split(pos);
    split(end);
    // After both cuts the keys fall exactly on the range's edges, so whole extents go and nothing
    // outside is touched. This must come before emplace, which would leave an extent already at
    // that key as it was.
    extents_.erase(extents_.lower_bound(pos), extents_.lower_bound(end));
    auto it = extents_.emplace(pos, MapExtent{pos, end - pos, status}).first;
    // Merge with the neighbours of the same status.
    if (auto next = std::next(it); next != extents_.end() && next->second.status == status) {
        it->second.size += next->second.size;
        extents_.erase(next);
    }
    // The following neighbour was absorbed first, so this step carries both along: filling the gap
    // between two finished stretches ends in a single extent. Without merging, a long run of small
    // reads would grow the map and its file by an extent per read.
    if (it != extents_.begin()) {
        auto prev = std::prev(it);
        if (prev->second.status == status) {
            prev->second.size += it->second.size;
            extents_.erase(it);
        }
    }
}

// The extent that holds a position is the last one starting at or before it. Where none does, as
// in an empty map, the answer is NonTried.
Area RescueMap::At(int64_t pos) const {
    auto it = extents_.upper_bound(pos);
    if (it == extents_.begin()) return Area::NonTried;
    return std::prev(it)->second.status;
}

// Starts at the extent holding `from`, so a stretch already under way counts with its remainder.
// With an untried extent [100, 150), from = 120 gives pos 120 and size 30. The outputs are left
// alone when nothing is found.
bool RescueMap::NextFrom(int64_t from, Area status, int64_t& pos, int64_t& size) const {
    auto it = extents_.upper_bound(from);
    if (it != extents_.begin()) --it;
    for (; it != extents_.end(); ++it) {
        const MapExtent& e = it->second;
        if (e.status != status || e.pos + e.size <= from) continue;
        pos = std::max(e.pos, from);
        size = e.pos + e.size - pos;
        return true;
    }
    return false;
}

// The mirror of NextFrom, for walking backwards: lower_bound leaves out an extent that starts
// exactly at `end`. With an untried extent [100, 150), end = 120 gives pos 100 and size 20, while
// end = 100 goes on to the extents before it.
bool RescueMap::PreviousBefore(int64_t end, Area status, int64_t& pos, int64_t& size) const {
    auto it = extents_.lower_bound(end);
    while (it != extents_.begin()) {
        --it;
        const MapExtent& e = it->second;
        if (e.status != status || e.pos >= end) continue;
        pos = e.pos;
        size = std::min(e.pos + e.size, end) - e.pos;
        return true;
    }
    return false;
}

int64_t RescueMap::Total(Area status) const {
    int64_t total = 0;
    for (const auto& [pos, e] : extents_)
        if (e.status == status) total += e.size;
    return total;
}

std::vector<MapExtent> RescueMap::Extents() const {
    std::vector<MapExtent> v;
    v.reserve(extents_.size());
    for (const auto& [pos, e] : extents_) v.push_back(e);
    return v;
}

int64_t TagHeadBytes(int64_t size) { return std::min(size, kTagBytes); }

// On a volume shorter than two tags the head and tail overlap: with 6000 bytes the tail starts at
// 1904, inside the head. Up to 4096 bytes it starts at 0 and both cover the whole volume.
int64_t TagTailStart(int64_t size) { return std::max<int64_t>(size - kTagBytes, 0); }

// A true result with `compared` false means just that the sizes agree, so the caller has to look
// at both. The name takes no part in the decision.
bool SameVolume(const VolumeTag& recorded, const VolumeTag& now, bool& compared, std::string& why) {
    compared = false;
    if (recorded.size != now.size) {
        why = "it is of a volume of " + std::to_string(recorded.size) + " bytes, not " + std::to_string(now.size);
        return false;
    }
    const struct {
        const char* what;
        const std::string& was;
        const std::string& is;
    } parts[] = {{"first", recorded.head, now.head}, {"last", recorded.tail, now.tail}};
    for (const auto& part : parts) {
        // An empty part means it could not be read on one of the occasions, which says nothing
        // about whether the volumes differ.
        if (part.was.empty() || part.is.empty()) continue;
        compared = true;
        if (part.was != part.is) {
            why = std::string("the volume's ") + part.what + " 4 KiB differ from those it recorded";
            return false;
        }
    }
    return true;
}

// Details missing on either side are passed over, so true means that nothing contradicts, and
// `proven` tells whether something also identifies the drive. `proven` has a meaning only with a
// true result, since a later part can still differ after an earlier one matched.
bool SameTarget(const TargetTag& recorded, const TargetTag& now, bool& proven, std::string& why) {
    proven = false;
    if (recorded.size != now.size) {
        why = "it has " + std::to_string(now.size) + " bytes, the drive it wrote " + std::to_string(recorded.size);
        return false;
    }
    if (!recorded.kind.empty() && !now.kind.empty() && recorded.kind != now.kind) {
        why = "it is a " + now.kind + ", the drive it wrote a " + recorded.kind;
        return false;
    }
    const struct {
        const char* what;
        const std::string& was;
        const std::string& is;
        // The first byte on the disk can rule a drive out but not prove it, because partitions on
        // different disks often start at the same offset.
        bool names;  // names one drive alone
    } parts[] = {
        {"serial number", recorded.serial, now.serial, true},
        {"world wide name", recorded.wwn, now.wwn, true},
        {"backing file", recorded.backing, now.backing, true},
        {"file (device and inode)", recorded.file, now.file, true},
        {"first byte on its disk", recorded.start, now.start, false},
    };
    for (const auto& part : parts) {
        if (part.was.empty() || part.is.empty()) continue;
        if (part.was != part.is) {
            why = std::string("its ") + part.what + " is " + part.is + ", that of the drive it wrote " + part.was;
            return false;
        }
        proven = proven || part.names;
    }
    return true;
}

namespace {

const char* kTagHeading = "# Sectorwise volume:";
const char* kTargetHeading = "# Sectorwise target:";

// A text for one comment line: control characters and backslashes as escapes, so that
// a file name holding a newline cannot end the comment and pose as a map line.
std::string OneLine(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        // The unsigned value keeps bytes from 0x80 up out of the control range, so UTF-8 names
        // pass through unchanged. A newline becomes \x0a.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

// The inverse of OneLine. The doubled backslash is tested first, so a name that really holds the
// text \x41 is written as \\x41 and comes back as it was, not as the letter A. A backslash that
// starts neither form is kept as it stands.
std::string OneLineDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool IsHex(const std::string& s) {
    // The test for empty is needed because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "# Sectorwise volume: size=N head=HEX tail=HEX name=TEXT" ("-" for a part not read).
bool ParseTag(const std::string& line, VolumeTag& tag) {
    std::istringstream in(line.substr(std::string(kTagHeading).size()));
    std::string size, head, tail;
    if (!(in >> size >> head >> tail) || size.rfind("size=", 0) != 0 || head.rfind("head=", 0) != 0 ||
        tail.rfind("tail=", 0) != 0)
        return false;
    VolumeTag t;
    // stoll throws on text that is not a number and on one too large, and both make the line
    // unreadable.
    try {
        t.size = std::stoll(size.substr(5));
    } catch (...) {
        return false;
    }
    t.head = head.substr(5) == "-" ? std::string() : head.substr(5);
    t.tail = tail.substr(5) == "-" ? std::string() : tail.substr(5);
    if (t.size < 0 || (!t.head.empty() && !IsHex(t.head)) || (!t.tail.empty() && !IsHex(t.tail))) return false;
    // The name is taken from the raw line up to its end, since OneLine leaves spaces in place and
    // reading by words would cut it at the first one.
    const size_t name = line.find(" name=");
    if (name != std::string::npos) t.name = OneLineDecoded(line.substr(name + 6));
    tag = std::move(t);
    return true;
}

bool ParseNumber(const std::string& s, int64_t& out);

// A value of the target line: as one comment line, with spaces escaped too, so that
// the fields stay apart.
std::string Field(const std::string& s) {
    std::string out;
    for (const char ch : OneLine(s)) {
        if (ch == ' ')
            out += "\\x20";
        else
            out += ch;
    }
    return out;
}

// The target line's fields after its size, in the order written.
const struct {
    const char* key;
    std::string TargetTag::*value;
} kTargetFields[] = {{"kind", &TargetTag::kind},       {"serial", &TargetTag::serial}, {"wwn", &TargetTag::wwn},
                     {"backing", &TargetTag::backing}, {"start", &TargetTag::start},   {"file", &TargetTag::file},
                     {"name", &TargetTag::name}};

// "# Sectorwise target: size=N kind=K serial=S wwn=W backing=B start=P file=F name=TEXT"
// (a field empty where the system told nothing).
bool ParseTarget(const std::string& line, TargetTag& tag) {
    std::istringstream in(line.substr(std::string(kTargetHeading).size()));
    TargetTag t;
    std::string field;
    bool sized = false;
    while (in >> field) {
        // The first equals sign ends the key, so a value such as a file name may contain more of
        // them.
        const size_t eq = field.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = field.substr(0, eq), value = OneLineDecoded(field.substr(eq + 1));
        if (key == "size") {
            int64_t n = 0;
            if (!ParseNumber(value, n)) return false;
            t.size = n;
            sized = true;
            continue;
        }
        // A field a later version adds is passed over.
        for (const auto& f : kTargetFields)
            if (key == f.key) t.*f.value = value;
    }
    // The size is the one field that must be there, because TargetTag::Known judges by it.
    if (!sized) return false;
    tag = std::move(t);
    return true;
}

// This text goes into a comment for human readers; ParseMap takes the phase from the status
// character instead.
const char* PhaseText(RescuePhase p) {
    switch (p) {
        case RescuePhase::Copying: return "Copying non-tried blocks...";
        case RescuePhase::Trimming: return "Trimming failed blocks...";
        case RescuePhase::Scraping: return "Scraping failed blocks...";
        case RescuePhase::Retrying: return "Retrying bad sectors...";
        case RescuePhase::Finished: return "Finished";
    }
    return "";
}

// These are the values of the Area enumerators, which is what lets ParseMap cast a checked
// character straight to Area. A new status has to be added in both places.
bool IsStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }
bool IsPhase(char c) { return IsStatus(c) || c == 'F' || c == 'G'; }

// A non-negative integer in C++ syntax: decimal, 0x hexadecimal or 0 octal.
bool ParseNumber(const std::string& s, int64_t& out) {
    // stoll would accept leading blanks and a sign, so the first character must be a digit.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    size_t used = 0;
    try {
        out = std::stoll(s, &used, 0);
    } catch (...) {
        return false;
    }
    // Trailing text is refused by comparing the length used: "0x1000" gives 4096 and "010" gives
    // 8, but "08" fails because octal reading stops after the 0. `out` may have been written even
    // when the result is false.
    return used == s.size() && out >= 0;
}

}  // namespace

std::string FormatMap(const RescueMap& map, const std::string& commandLine) {
    char now[64] = "";
    const std::time_t t = std::time(nullptr);
    if (const std::tm* tm = std::localtime(&t)) std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", tm);
    std::ostringstream out;
    out << "# Mapfile. Created by Sectorwise 1.0\n";
    out << "# Command line: " << OneLine(commandLine) << "\n";
    out << "# Current time: " << now << "\n";
    if (map.volume.Known()) {
        // The dash keeps an unread part from vanishing as a word, so ParseTag still finds its
        // fields in place.
        auto part = [](const std::string& hex) { return hex.empty() ? std::string("-") : hex; };
        out << kTagHeading << " size=" << map.volume.size << " head=" << part(map.volume.head)
            << " tail=" << part(map.volume.tail) << " name=" << OneLine(map.volume.name) << "\n";
    }
    if (map.target.Known()) {
        out << kTargetHeading << " size=" << map.target.size;
        for (const auto& f : kTargetFields) out << " " << f.key << "=" << Field(map.target.*f.value);
        out << "\n";
    }
    out << "# " << PhaseText(map.phase) << " Pass " << map.pass << "\n";
    out << "# current_pos  current_status  current_pass\n";
    char line[96];
    // Eight digits are a minimum width, so 4096 prints as 0x00001000 and larger positions simply
    // take more. The phase prints as its enumerator's character.
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %d\n", static_cast<uint64_t>(map.currentPos),
                  static_cast<char>(map.phase), map.pass);
    out << line;
    out << "#      pos        size  status\n";
    for (const MapExtent& e : map.Extents()) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", static_cast<uint64_t>(e.pos),
                      static_cast<uint64_t>(e.size), static_cast<char>(e.status));
        out << line;
    }
    return out.str();
}

// Builds a separate map and hands it over at the very end, so a failure at any line leaves the
// caller's map as it was. The first line with content is the status line, and the later ones are
// blocks.
bool ParseMap(const std::string& text, int64_t size, RescueMap& map, std::string& why) {
    std::istringstream in(text);
    std::string line;
    bool haveStatus = false;
    int64_t expect = 0;
    RescueMap result(size);
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // The tag lines are comments to other tools, so they have to be read before the comment
        // stripping below removes them.
        if (line.rfind(kTagHeading, 0) == 0 && !ParseTag(line, result.volume)) {
            why = "line " + std::to_string(lineNo) + ": its volume line does not read";
            return false;
        }
        if (line.rfind(kTargetHeading, 0) == 0 && !ParseTarget(line, result.target)) {
            why = "line " + std::to_string(lineNo) + ": its target line does not read";
            return false;
        }
        // '#' at the start of a line or after whitespace starts a comment.
        for (size_t i = 0; i < line.size(); ++i)
            if (line[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
                line.resize(i);
                break;
            }
        std::istringstream fields(line);
        std::string a, b, c, extra;
        if (!(fields >> a)) continue;
        // Missing fields stay empty and a fourth one lands in `extra`, so the checks below catch
        // lines that are too short or too long.
        fields >> b >> c >> extra;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (!haveStatus) {
            // "POS PHASE PASS"; maps of older GNU ddrescue versions have no PASS: the first.
            int64_t pos = 0, pass = 1;
            if (!ParseNumber(a, pos) || b.size() != 1 || !IsPhase(b[0]) || (!c.empty() && !ParseNumber(c, pass)) ||
                !extra.empty()) {
                why = where + "not a mapfile status line";
                return false;
            }
            result.currentPos = pos;
            // F and G are accepted as phases but have no RescuePhase of their own, so such a map
            // starts with copying; its block statuses are still kept.
            result.phase = (b[0] == 'F' || b[0] == 'G') ? RescuePhase::Copying : static_cast<RescuePhase>(b[0]);
            result.pass = static_cast<int>(std::max<int64_t>(pass, 1));
            haveStatus = true;
            continue;
        }
        int64_t pos = 0, len = 0;
        if (!ParseNumber(a, pos) || !ParseNumber(b, len) || c.size() != 1 || !IsStatus(c[0]) || !extra.empty()) {
            why = where + "not a mapfile block line";
            return false;
        }
        // One comparison refuses gaps, overlaps and blocks out of order: after a block at 0 of
        // 0x1000 bytes, the next must start at 0x1000.
        if (pos != expect) {
            why = where + "the blocks are not contiguous at byte " + std::to_string(expect);
            return false;
        }
        if (len <= 0 || pos + len > size) {
            why = where + "a block reaches past the volume's end (" + std::to_string(size) + " bytes)";
            return false;
        }
        // Set merges neighbours of equal status, so the map can hold fewer extents than the file
        // has block lines.
        result.Set(pos, len, static_cast<Area>(c[0]));
        expect = pos + len;
    }
    if (!haveStatus) {
        why = "no status line: it is not a mapfile";
        return false;
    }
    // Catches a list that stops short, such as a file cut off while being written, which would
    // otherwise leave its missing end looking untried.
    if (expect != size) {
        why = "its blocks cover " + std::to_string(expect) + " bytes, but the volume has " + std::to_string(size);
        return false;
    }
    map = std::move(result);
    return true;
}

}  // namespace sw
