#include "RescueMap.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace sw {

RescueMap::RescueMap(int64_t size) : size_(size) {
    if (size > 0) extents_[0] = {0, size, Area::NonTried};
}

void RescueMap::Set(int64_t pos, int64_t size, Area status) {
    pos = std::max<int64_t>(pos, 0);
    int64_t end = std::min(pos + size, size_);
    if (end <= pos) return;
    // Split the extents that straddle the range's edges, then replace what lies inside.
    auto split = [this](int64_t at) {
        auto it = extents_.upper_bound(at);
        if (it == extents_.begin()) return;
        --it;
        MapExtent& e = it->second;
        if (e.pos == at || e.pos + e.size <= at) return;
        const MapExtent tail{at, e.pos + e.size - at, e.status};
        e.size = at - e.pos;
        extents_[at] = tail;
    };
    split(pos);
    split(end);
    extents_.erase(extents_.lower_bound(pos), extents_.lower_bound(end));
    auto it = extents_.emplace(pos, MapExtent{pos, end - pos, status}).first;
    // Merge with the neighbours of the same status.
    if (auto next = std::next(it); next != extents_.end() && next->second.status == status) {
        it->second.size += next->second.size;
        extents_.erase(next);
    }
    if (it != extents_.begin()) {
        auto prev = std::prev(it);
        if (prev->second.status == status) {
            prev->second.size += it->second.size;
            extents_.erase(it);
        }
    }
}

Area RescueMap::At(int64_t pos) const {
    auto it = extents_.upper_bound(pos);
    if (it == extents_.begin()) return Area::NonTried;
    return std::prev(it)->second.status;
}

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

namespace {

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

bool IsStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }
bool IsPhase(char c) { return IsStatus(c) || c == 'F' || c == 'G'; }

// A non-negative integer in C++ syntax: decimal, 0x hexadecimal or 0 octal.
bool ParseNumber(const std::string& s, int64_t& out) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    size_t used = 0;
    try {
        out = std::stoll(s, &used, 0);
    } catch (...) {
        return false;
    }
    return used == s.size() && out >= 0;
}

}  // namespace

std::string FormatMap(const RescueMap& map, const std::string& commandLine) {
    char now[64] = "";
    const std::time_t t = std::time(nullptr);
    if (const std::tm* tm = std::localtime(&t)) std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", tm);
    std::ostringstream out;
    out << "# Mapfile. Created by Sectorwise 1.0\n";
    out << "# Command line: " << commandLine << "\n";
    out << "# Current time: " << now << "\n";
    out << "# " << PhaseText(map.phase) << " Pass " << map.pass << "\n";
    out << "# current_pos  current_status  current_pass\n";
    char line[96];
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

bool ParseMap(const std::string& text, int64_t size, RescueMap& map, std::string& why) {
    std::istringstream in(text);
    std::string line;
    bool haveStatus = false;
    int64_t expect = 0;
    RescueMap result(size);
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // '#' at the start of a line or after whitespace starts a comment.
        for (size_t i = 0; i < line.size(); ++i)
            if (line[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
                line.resize(i);
                break;
            }
        std::istringstream fields(line);
        std::string a, b, c, extra;
        if (!(fields >> a)) continue;
        fields >> b >> c >> extra;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (!haveStatus) {
            int64_t pos = 0, pass = 0;
            if (!ParseNumber(a, pos) || b.size() != 1 || !IsPhase(b[0]) || !ParseNumber(c, pass) || !extra.empty()) {
                why = where + "not a mapfile status line";
                return false;
            }
            result.currentPos = pos;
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
        if (pos != expect) {
            why = where + "the blocks are not contiguous at byte " + std::to_string(expect);
            return false;
        }
        if (len <= 0 || pos + len > size) {
            why = where + "a block reaches past the volume's end (" + std::to_string(size) + " bytes)";
            return false;
        }
        result.Set(pos, len, static_cast<Area>(c[0]));
        expect = pos + len;
    }
    if (!haveStatus) {
        why = "no status line: it is not a mapfile";
        return false;
    }
    if (expect != size) {
        why = "its blocks cover " + std::to_string(expect) + " bytes, but the volume has " + std::to_string(size);
        return false;
    }
    map = std::move(result);
    return true;
}

}  // namespace sw
