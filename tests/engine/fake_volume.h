#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VolumeServices.h"

namespace fake {

struct State {
    std::vector<char> volume;
    unsigned sector = 512;
    // Failing sectors: how many more reads touching each fail (-1: always).
    std::map<int64_t, int> failing;
    // After this many volume reads every read fails with ENODEV (-1: never).
    int goneAfterReads = -1;
    // Image writes reaching past this byte store what fits and fail with ENOSPC (-1: never).
    int64_t imageFullAt = -1;
    std::set<std::string> files;  // the names that exist
    std::vector<char> image;
    std::vector<std::pair<int64_t, size_t>> reads;  // every volume read: offset, length
};

extern State g;

// A fresh volume of size bytes with a recognisable pattern.
void Reset(int64_t size, unsigned sector);

}  // namespace fake
