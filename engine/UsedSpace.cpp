#include "UsedSpace.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <tuple>
#include <sstream>

#include "AlignedIo.h"
#include "Checksums.h"

#ifdef SW_HAVE_TSK
#include <tsk/libtsk.h>

#include "SharedLibrary.h"

// The library's allocator for an image it reads through callbacks: exported, but declared
// only in its private headers.
extern "C" {
void* tsk_img_malloc(size_t length);
void tsk_img_free(void* image);
}
#endif

namespace sw {

#ifdef SW_HAVE_TSK
namespace {

constexpr int64_t kAlign = 4096;

// Adds [offset, offset + length) after the last range, merged where they touch.
void Append(std::vector<ByteRange>& ranges, int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (!ranges.empty() && ranges.back().offset + ranges.back().length >= offset) {
        ranges.back().length = std::max(ranges.back().length, offset + length - ranges.back().offset);
    } else {
        ranges.push_back({offset, length});
    }
}

// Everything in [0, total) outside the free ranges (in order, apart), the free ranges
// first narrowed to whole units of kAlign so that every held range is aligned.
std::vector<ByteRange> Complement(const std::vector<ByteRange>& free, int64_t total) {
    std::vector<ByteRange> held;
    int64_t at = 0;
    for (const ByteRange& f : free) {
        const int64_t from = (f.offset + kAlign - 1) / kAlign * kAlign;
        const int64_t to = (f.offset + f.length) / kAlign * kAlign;
        if (to <= from || from < at) continue;
        Append(held, at, from - at);
        at = to;
    }
    Append(held, at, total - at);
    return held;
}

}  // namespace
#endif

int64_t RangesBytes(const std::vector<ByteRange>& ranges) {
    int64_t n = 0;
    for (const ByteRange& r : ranges) n += r.length;
    return n;
}

#ifdef SW_HAVE_TSK

namespace {

#define SW_TSK_FUNCTIONS(X)                                                                                   \
    X(tsk_img_malloc) X(tsk_img_open_external) X(tsk_img_close) X(tsk_img_free) X(tsk_img_read) X(tsk_vs_open) \
    X(tsk_vs_close) X(tsk_vs_part_get) X(tsk_vs_type_toname) X(tsk_fs_open_img) X(tsk_fs_close)                \
    X(tsk_fs_block_walk) X(tsk_fs_type_toname) X(tsk_error_get) X(tsk_error_reset) X(tsk_fs_dir_walk)            \
    X(tsk_fs_file_open_meta) X(tsk_fs_file_close) X(tsk_fs_file_attr_getsize) X(tsk_fs_file_attr_get_idx)           \
    X(tsk_fs_file_attr_get_type) X(tsk_fs_meta_walk)
SW_DECLARE_LIBRARY(TskApi, SW_TSK_FUNCTIONS)
constexpr const char* kTskLibrary = "libtsk.so.19";

// The volume as the library reads it: every read goes through the caller's reader.
struct HandleImage {
    TSK_IMG_INFO info;  // first: the library sees only this part
    const VolumeRead* read;
    const StopCheck* stop;  // null: never stops
    bool stopped;           // stop said so: every read fails from then on
    int64_t length;
    vs::SysError error;  // the first read that failed
};

// Whether the look must stop: once stop says so, it stays stopped.
bool StopNow(TSK_IMG_INFO* img) {
    auto* hi = reinterpret_cast<HandleImage*>(img);
    if (!hi->stopped && hi->stop && *hi->stop && (*hi->stop)()) hi->stopped = true;
    return hi->stopped;
}

ssize_t ReadHandle(TSK_IMG_INFO* img, TSK_OFF_T offset, char* buf, size_t length) {
    auto* hi = reinterpret_cast<HandleImage*>(img);
    // A stopped look fails every read, so that the library unwinds at once.
    if (StopNow(img)) return -1;
    if (offset < 0 || offset >= hi->length) return 0;
    length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), hi->length - offset));
    if (vs::SysError e = (*hi->read)(offset, buf, length)) {
        if (!hi->error) hi->error = e;
        return -1;
    }
    return static_cast<ssize_t>(length);
}

void CloseHandle(TSK_IMG_INFO* img) {
    auto* hi = reinterpret_cast<HandleImage*>(img);
    std::destroy_at(&hi->error);
    LoadedLibrary<TskApi>(kTskLibrary).tsk_img_free(img);
}

void DescribeHandle(TSK_IMG_INFO*, FILE*) {}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }

// n bytes at `at` through the library (and its cache): all of them, or false.
bool ReadBytes(const TskApi& t, TSK_IMG_INFO* img, int64_t at, unsigned char* dst, size_t n) {
    return t.tsk_img_read(img, at, reinterpret_cast<char*>(dst), n) == static_cast<ssize_t>(n);
}

struct UsedWalk {
    std::vector<ByteRange>* used;
    int64_t base;
    int64_t blockBytes;
};

TSK_WALK_RET_ENUM TakeUsedBlock(const TSK_FS_BLOCK* b, void* p) {
    auto* w = static_cast<UsedWalk*>(p);
    Append(*w->used, w->base + static_cast<int64_t>(b->addr) * w->blockBytes, w->blockBytes);
    return TSK_WALK_CONT;
}

// A stretch of a file system's own structures, by name ("ext4 inode table, group 3").
struct NamedRange {
    ByteRange range;
    std::string name;
};

// The bad bytes that lie in [from, from + length): pieces of the sorted ranges bad.
template <class F>
void EachBadIn(const std::vector<ByteRange>& bad, int64_t from, int64_t length, F each) {
    auto it = std::lower_bound(bad.begin(), bad.end(), from,
                               [](const ByteRange& r, int64_t at) { return r.offset + r.length <= at; });
    for (; it != bad.end() && it->offset < from + length; ++it) {
        const int64_t a = std::max(it->offset, from), b = std::min(it->offset + it->length, from + length);
        if (b > a) each(a, b - a);
    }
}

// The names NTFS, FAT and exFAT give their own structures, as the library lists them.
std::string MetadataName(const std::string& kind, const std::string& file) {
    static const struct {
        const char* file;
        const char* name;
    } names[] = {
        {"$MFT", "master file table"},       {"$MFTMirr", "master file table mirror"},
        {"$LogFile", "log file"},            {"$Volume", "volume information"},
        {"$AttrDef", "attribute definitions"}, {"$Bitmap", "cluster bitmap"},
        {"$Boot", "boot sector"},            {"$BadClus", "bad cluster list"},
        {"$Secure", "security descriptors"}, {"$UpCase", "up-case table"},
        {"$MBR", "boot sector and reserved sectors"}, {"$FAT1", "FAT"},
        {"$FAT2", "second FAT"},             {"$ALLOC_BITMAP", "allocation bitmap"},
        {"$UPCASE_TABLE", "up-case table"},
    };
    for (const auto& n : names)
        if (file == n.file) return kind + " " + n.name;
    return kind + " metadata file " + file;
}

// What a walk over a file system's files found in the bad ranges.
struct FileWalk {
    const TskApi* t;
    int64_t base;
    int64_t blockBytes;
    const std::vector<ByteRange>* bad;
    std::string kind;
    bool ntfs;
    std::string area;
    std::vector<DamagedPiece>* hits;
    std::set<std::tuple<uint64_t, int, int>> seen;  // the (file, attribute) pairs of linked files taken

    // The bad bytes in the file's non-resident attributes (data, a directory's index).
    void Take(TSK_FS_FILE* f, const std::string& path, DamagedPiece::Kind kind, const std::string& label) {
        const int count = t->tsk_fs_file_attr_getsize(f);
        for (int i = 0; i < count; ++i) {
            const TSK_FS_ATTR* a = t->tsk_fs_file_attr_get_idx(f, i);
            if (!a || (a->flags & TSK_FS_ATTR_NONRES) == 0) continue;
            // A file of several names is reached once per name; only those are kept track
            // of, so that memory does not grow with the number of files.
            if (f->meta->nlink > 1 && !seen.insert({f->meta->addr, static_cast<int>(a->type), a->id}).second)
                continue;
            for (const TSK_FS_ATTR_RUN* r = a->nrd.run; r; r = r->next) {
                if (r->len == 0 || (r->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE))) continue;
                const int64_t from = base + static_cast<int64_t>(r->addr) * blockBytes;
                const int64_t inFile = static_cast<int64_t>(r->offset) * blockBytes;
                EachBadIn(*bad, from, static_cast<int64_t>(r->len) * blockBytes, [&](int64_t at, int64_t n) {
                    hits->push_back({at, n, kind, area, label.empty() ? path : label, inFile + (at - from)});
                });
            }
        }
        (void)path;
    }
};

TSK_WALK_RET_ENUM TakeFile(TSK_FS_FILE* f, const char* parent, void* p) {
    auto* w = static_cast<FileWalk*>(p);
    if (!f->name || !f->meta || !f->name->name) return TSK_WALK_CONT;
    const std::string name = f->name->name;
    if (name == "." || name == "..") return TSK_WALK_CONT;
    const std::string dir = parent ? parent : "";
    const std::string path = "/" + dir + name;
    using K = DamagedPiece::Kind;
    if (f->meta->type == TSK_FS_META_TYPE_VIRT || (w->ntfs && (f->meta->addr < 16 || dir.rfind("$Extend", 0) == 0)))
        w->Take(f, path, K::Metadata, dir.empty() ? MetadataName(w->kind, name) : w->kind + " metadata file " + path);
    else
        w->Take(f, path, TSK_FS_IS_DIR_META(f->meta->type) ? K::Directory : K::File, {});
    return TSK_WALK_CONT;
}

// NTFS: the runs of the files in use checked against the blocks the bitmap has in use.
struct RunCheck {
    const TskApi* t;
    const std::vector<ByteRange>* used;  // sorted, merged
    int64_t base;
    int64_t blockBytes;
    std::string why;  // the first run that is not in use
};

TSK_WALK_RET_ENUM CheckRuns(TSK_FS_FILE* f, void* p) {
    auto* c = static_cast<RunCheck*>(p);
    if (!f->meta || f->meta->type == TSK_FS_META_TYPE_VIRT || f->meta->type == TSK_FS_META_TYPE_VIRT_DIR)
        return TSK_WALK_CONT;
    const int count = c->t->tsk_fs_file_attr_getsize(f);
    for (int i = 0; i < count; ++i) {
        const TSK_FS_ATTR* a = c->t->tsk_fs_file_attr_get_idx(f, i);
        if (!a || (a->flags & TSK_FS_ATTR_NONRES) == 0) continue;
        for (const TSK_FS_ATTR_RUN* r = a->nrd.run; r; r = r->next) {
            if (r->len == 0 || (r->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE))) continue;
            const int64_t at = c->base + static_cast<int64_t>(r->addr) * c->blockBytes;
            const int64_t end = at + static_cast<int64_t>(r->len) * c->blockBytes;
            auto it = std::upper_bound(c->used->begin(), c->used->end(), at,
                                       [](int64_t v, const ByteRange& u) { return v < u.offset; });
            if (it != c->used->begin() && end <= std::prev(it)->offset + std::prev(it)->length) continue;
            // The first cluster of the run that the bitmap calls free.
            uint64_t cluster = r->addr;
            for (int64_t x = at; x < end; x += c->blockBytes, ++cluster) {
                auto u = std::upper_bound(c->used->begin(), c->used->end(), x,
                                          [](int64_t v, const ByteRange& y) { return v < y.offset; });
                if (u == c->used->begin() || x >= std::prev(u)->offset + std::prev(u)->length) break;
            }
            c->why = "whose file record " + std::to_string(f->meta->addr) + " references cluster " +
                     std::to_string(cluster) + ", which its bitmap calls free";
            return TSK_WALK_STOP;
        }
    }
    return TSK_WALK_CONT;
}

TSK_WALK_RET_ENUM TakeBlockState(const TSK_FS_BLOCK* b, void* p) {
    auto* state = static_cast<std::vector<std::pair<uint64_t, bool>>*>(p);
    state->push_back({b->addr, (b->flags & TSK_FS_BLOCK_FLAG_ALLOC) != 0});
    return TSK_WALK_CONT;
}

class Reader {
public:
    Reader(const TskApi& t, TSK_IMG_INFO* img) : t_(t), img_(img) {}

    // The file system in [offset, offset + length), named where: its free blocks go into
    // free, and a line into areas. Anything it cannot vouch for leaves the area held whole.
    void Area(const std::string& where, int64_t offset, int64_t length, std::vector<ByteRange>& free,
              std::vector<std::string>& areas) {
        t_.tsk_error_reset();
        TSK_FS_INFO* fs = t_.tsk_fs_open_img(img_, offset, TSK_FS_TYPE_DETECT);
        if (!fs) {
            areas.push_back(where + ": no file system this build reads; copied whole");
            return;
        }
        const std::string kind = Kind(fs);
        std::string why;
        std::vector<ByteRange> used;
        const int64_t blockBytes = fs->block_size;
        const int64_t fsBytes = static_cast<int64_t>(fs->last_block + 1) * blockBytes;
        UsedWalk walk{&used, offset, blockBytes};
        if (kind.empty()) {
            why = std::string(t_.tsk_fs_type_toname(fs->ftype)) + ", which is not read for its free space";
        } else if (fs->first_block != 0 || fs->last_block_act != fs->last_block || fsBytes > length) {
            why = kind + " larger than its area";
        } else if (std::string unclean = Unclean(fs, offset); !unclean.empty()) {
            why = kind + " " + unclean;
        } else if (TSK_FS_TYPE_ISEXT(fs->ftype)) {
            // ext2/3/4 are read here: the library's walk visits every block address under a
            // lock (minutes for a 16 TiB volume) and misreads groups whose bitmap was never
            // written.
            if (std::string off = ExtUsed(fs, offset, used, nullptr, true); !off.empty()) why = kind + " " + off;
        } else if (std::string copies = FatCopies(fs, offset); !copies.empty()) {
            why = kind + " " + copies;
        } else if (t_.tsk_fs_block_walk(fs, fs->first_block, fs->last_block,
                                         static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_ALLOC |
                                                                                  TSK_FS_BLOCK_WALK_FLAG_AONLY),
                                         TakeUsedBlock, &walk) != 0) {
            why = kind + " whose allocation could not be read: " + TskError();
        } else if (fs->ftype == TSK_FS_TYPE_NTFS) {
            // Every run of the files in use must be in use by $Bitmap: one that calls a
            // cluster of a file free would leave it out of the copy.
            RunCheck check{&t_, &used, offset, blockBytes, {}};
            t_.tsk_error_reset();
            if (t_.tsk_fs_meta_walk(fs, fs->first_inum, fs->last_inum, TSK_FS_META_FLAG_ALLOC, CheckRuns, &check) != 0)
                why = kind + " whose master file table could not be read: " + TskError();
            else if (!check.why.empty())
                why = kind + " " + check.why;
        }
        t_.tsk_fs_close(fs);
        if (!why.empty()) {
            areas.push_back(where + ": " + why + "; copied whole");
            return;
        }
        // The free blocks: the gaps between the used ones within the file system's blocks;
        // bytes beyond its last block stay held.
        int64_t at = offset;
        for (const ByteRange& u : used) {
            Append(free, at, u.offset - at);
            at = u.offset + u.length;
        }
        Append(free, at, offset + fsBytes - at);
        areas.push_back(where + ": " + kind + ", " + SizeText(RangesBytes(used)) + " of " + SizeText(fsBytes) +
                        " in use");
    }

    // Names what the bad ranges (the volume's, in order) hit in the file system in
    // [offset, offset + length), named where for a partition (empty for the volume's
    // own): the files and directories that hold those bytes, by path, the file system's
    // own structures, by name, and what is free. Pieces go into out, in any order.
    void Damage(const std::string& where, int64_t offset, int64_t length, const std::vector<ByteRange>& bad,
                sw::Damage& out) {
        using K = DamagedPiece::Kind;
        std::vector<ByteRange> inside;
        EachBadIn(bad, offset, length, [&](int64_t a, int64_t n) { inside.push_back({a, n}); });
        if (inside.empty()) return;
        const std::string label = where.empty() ? "the volume" : where;
        const auto unnamed = [&](const std::string& why) {
            for (const ByteRange& r : inside) out.pieces.push_back({r.offset, r.length, K::Unknown, where, {}, -1});
            if (!why.empty()) out.notes.push_back(label + ": " + why + "; its bad ranges are not named");
        };
        t_.tsk_error_reset();
        TSK_FS_INFO* fs = t_.tsk_fs_open_img(img_, offset, TSK_FS_TYPE_DETECT);
        if (!fs) {
            // Its first structures may be what is bad (they read as zeros): a file system
            // recognised by the copy it keeps elsewhere has those pieces named.
            std::string how;
            const std::vector<NamedRange> first = FirstStructures(offset, length, how);
            if (first.empty()) return unnamed({});  // nothing there to name: raw data, or a kind not read here
            bool other = false;
            for (const ByteRange& r : inside) {
                for (int64_t at = r.offset; at < r.offset + r.length;) {
                    const NamedRange* n = nullptr;
                    int64_t next = r.offset + r.length;  // where the next structure starts, or the range's end
                    for (const NamedRange& x : first) {
                        if (at >= x.range.offset && at < x.range.offset + x.range.length) n = &x;
                        else if (x.range.offset > at) next = std::min(next, x.range.offset);
                    }
                    const int64_t end = n ? std::min(n->range.offset + n->range.length, r.offset + r.length) : next;
                    if (n)
                        out.pieces.push_back({at, end - at, K::Metadata, where, n->name, at - n->range.offset});
                    else
                        out.pieces.push_back({at, end - at, K::Unknown, where, {}, -1});
                    other = other || !n;
                    at = end;
                }
            }
            out.notes.push_back(label + ": " + how +
                                (other ? "; the file system cannot be read without it, so its other bad ranges are not named"
                                       : std::string()));
            return;
        }
        const std::string kind = Kind(fs);
        if (kind.empty()) {
            unnamed(std::string(t_.tsk_fs_type_toname(fs->ftype)) + ", which is not read here");
            t_.tsk_fs_close(fs);
            return;
        }
        const int64_t blockBytes = fs->block_size;
        const int64_t fsEnd = offset + static_cast<int64_t>(fs->last_block + 1) * blockBytes;
        std::vector<DamagedPiece> hits;
        FileWalk walk{&t_, offset, blockBytes, &inside, kind, fs->ftype == TSK_FS_TYPE_NTFS, where, &hits, {}};
        if (TSK_FS_FILE* root = t_.tsk_fs_file_open_meta(fs, nullptr, fs->root_inum)) {
            walk.Take(root, "/", K::Directory, {});
            t_.tsk_fs_file_close(root);
        }
        // ext2/3/4: the groups' structures by name, what is in use, and the journal, which
        // no directory lists.
        std::vector<NamedRange> named;
        std::vector<ByteRange> used;
        std::string extWhy;
        const bool ext = TSK_FS_TYPE_ISEXT(fs->ftype);
        if (ext) {
            extWhy = ExtUsed(fs, offset, used, &named);
            unsigned char b[1024];
            if (Read(offset + 1024, b, sizeof b) && Le32(b + 0xe0) != 0) {
                if (TSK_FS_FILE* journal = t_.tsk_fs_file_open_meta(fs, nullptr, Le32(b + 0xe0))) {
                    walk.Take(journal, {}, K::Metadata, kind + " journal");
                    t_.tsk_fs_file_close(journal);
                }
            }
        }
        t_.tsk_error_reset();
        const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(
            TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_RECURSE | TSK_FS_DIR_WALK_FLAG_NOORPHAN);
        if (t_.tsk_fs_dir_walk(fs, fs->root_inum, flags, TakeFile, &walk) != 0)
            out.notes.push_back(label + ": not every directory could be read (" + TskError() +
                                "); files in the bad ranges may be missing from the list");
        // What no file holds: a structure by name, or in use or free as the allocation says.
        std::sort(hits.begin(), hits.end(), [](const DamagedPiece& x, const DamagedPiece& y) { return x.offset < y.offset; });
        std::vector<ByteRange> gaps;
        size_t h = 0;
        for (const ByteRange& r : inside) {
            int64_t at = r.offset;
            for (; h < hits.size() && hits[h].offset < r.offset + r.length; ++h) {
                if (hits[h].offset > at) gaps.push_back({at, hits[h].offset - at});
                at = std::max(at, hits[h].offset + hits[h].length);
            }
            if (at < r.offset + r.length) gaps.push_back({at, r.offset + r.length - at});
        }
        if (ext && !extWhy.empty()) out.notes.push_back(label + ": " + kind + " " + extWhy);
        std::sort(named.begin(), named.end(), [](const NamedRange& x, const NamedRange& y) { return x.range.offset < y.range.offset; });
        // The range of the sorted list that holds byte x, or the list's end.
        const auto holding = [](const auto& list, int64_t x, auto range) {
            auto it = std::upper_bound(list.begin(), list.end(), x, [&](int64_t v, const auto& e) { return v < range(e).offset; });
            if (it == list.begin()) return list.end();
            --it;
            return x < range(*it).offset + range(*it).length ? it : list.end();
        };
        for (const ByteRange& g : gaps) {
            std::vector<std::pair<uint64_t, bool>> state;  // non-ext: each block's allocation
            const int64_t first = (g.offset - offset) / blockBytes;
            const int64_t last = (std::min(g.offset + g.length, fsEnd) - 1 - offset) / blockBytes;
            if (!ext && g.offset < fsEnd)
                t_.tsk_fs_block_walk(fs, static_cast<TSK_DADDR_T>(first), static_cast<TSK_DADDR_T>(last),
                                     static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_ALLOC |
                                                                              TSK_FS_BLOCK_WALK_FLAG_UNALLOC |
                                                                              TSK_FS_BLOCK_WALK_FLAG_AONLY),
                                     TakeBlockState, &state);
            for (int64_t at = g.offset; at < g.offset + g.length;) {
                const int64_t blockStart = offset + (at - offset) / blockBytes * blockBytes;
                const int64_t end = std::min(blockStart + blockBytes, g.offset + g.length);
                DamagedPiece piece{at, end - at, K::Unknown, where, {}, -1};
                if (at >= fsEnd) {
                    piece.path = "beyond the " + kind + " file system's end";
                } else if (ext) {
                    const auto n = holding(named, at, [](const NamedRange& x) -> const ByteRange& { return x.range; });
                    if (n != named.end()) {
                        piece.kind = K::Metadata;
                        piece.path = n->name;
                        piece.fileOffset = at - n->range.offset;
                    } else if (extWhy.empty()) {
                        const bool inUse = holding(used, at, [](const ByteRange& x) -> const ByteRange& { return x; }) != used.end();
                        piece.kind = inUse ? K::Metadata : K::Free;
                        if (inUse) piece.path = kind + " metadata";
                    }
                } else {
                    // The walk gives the gap's blocks in order, one entry each.
                    const int64_t blockNo = (at - offset) / blockBytes;
                    const size_t i = static_cast<size_t>(blockNo - first);
                    if (i < state.size() && state[i].first == static_cast<uint64_t>(blockNo)) {
                        piece.kind = state[i].second ? K::Metadata : K::Free;
                        if (state[i].second) piece.path = kind + " metadata";
                    }
                }
                if (piece.kind == K::Free) piece.path.clear();
                hits.push_back(piece);
                at = end;
            }
        }
        t_.tsk_fs_close(fs);
        out.pieces.insert(out.pieces.end(), hits.begin(), hits.end());
    }

private:
    std::string TskError() {
        const char* e = t_.tsk_error_get();
        std::string m = e ? e : "unknown error";
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        return m;
    }

    // The kinds whose allocation is read; empty for any other.
    static std::string Kind(const TSK_FS_INFO* fs) {
        switch (fs->ftype) {
            case TSK_FS_TYPE_EXT2: return "ext2";
            case TSK_FS_TYPE_EXT3: return "ext3";
            case TSK_FS_TYPE_EXT4: return "ext4";
            case TSK_FS_TYPE_NTFS: return "NTFS";
            case TSK_FS_TYPE_FAT12: return "FAT12";
            case TSK_FS_TYPE_FAT16: return "FAT16";
            case TSK_FS_TYPE_FAT32: return "FAT32";
            case TSK_FS_TYPE_EXFAT: return "exFAT";
            default: return {};
        }
    }

    bool Read(int64_t at, unsigned char* dst, size_t n) { return ReadBytes(t_, img_, at, dst, n); }

    // Why the file system's bitmaps may not say what is in use: it was not cleanly
    // unmounted (a journal to replay, a dirty flag); empty when it was.
    std::string Unclean(TSK_FS_INFO* fs, int64_t offset) {
        unsigned char b[1024];
        if (fs->ftype == TSK_FS_TYPE_NTFS) {
            // $Volume (record 3) keeps the dirty flag in its volume information.
            TSK_FS_FILE* volume = t_.tsk_fs_file_open_meta(fs, nullptr, 3);
            const TSK_FS_ATTR* info =
                volume ? t_.tsk_fs_file_attr_get_type(volume, TSK_FS_ATTR_TYPE_NTFS_VINFO, 0, 0) : nullptr;
            const bool read = info && (info->flags & TSK_FS_ATTR_RES) && info->rd.buf && info->size >= 12;
            const bool dirty = read && (Le16(info->rd.buf + 0x0a) & 1);
            if (volume) t_.tsk_fs_file_close(volume);
            if (!read) return "whose volume information could not be read";
            if (dirty) return "marked dirty (not cleanly unmounted)";
            return {};
        }
        if (TSK_FS_TYPE_ISEXT(fs->ftype)) {
            if (!Read(offset + 1024, b, sizeof b)) return "whose superblock could not be read";
            if ((Le16(b + 0x3a) & 1) == 0) return "that was not cleanly unmounted";
            if (Le16(b + 0x3a) & 2) return "that has recorded errors";
            if (Le32(b + 0x60) & 0x4) return "whose journal has not been replayed";
            return {};
        }
        if (fs->ftype == TSK_FS_TYPE_EXFAT) {
            if (!Read(offset, b, 512)) return "whose boot sector could not be read";
            if (Le16(b + 0x6a) & 2) return "marked dirty (not cleanly unmounted)";
            return {};
        }
        if (fs->ftype == TSK_FS_TYPE_FAT16 || fs->ftype == TSK_FS_TYPE_FAT32) {
            if (!Read(offset, b, 512)) return "whose boot sector could not be read";
            const bool fat32 = fs->ftype == TSK_FS_TYPE_FAT32;
            if (b[fat32 ? 0x41 : 0x25] & 1) return "marked dirty (not cleanly unmounted)";
            // The second entry of the first FAT keeps a clean-shutdown bit.
            const int64_t fat = offset + static_cast<int64_t>(Le16(b + 0x0e)) * Le16(b + 0x0b);
            unsigned char e[4] = {};
            if (!Read(fat + (fat32 ? 4 : 2), e, fat32 ? 4 : 2)) return "whose FAT could not be read";
            const bool clean = fat32 ? (Le32(e) & 0x08000000) != 0 : (Le16(e) & 0x8000) != 0;
            if (!clean) return "marked dirty (not cleanly unmounted)";
        }
        return {};
    }

    // The structures at the start of a file system the library cannot open, where the copy
    // it keeps elsewhere says which kind lies in [offset, offset + length): the ext2/3/4
    // superblock by its backup in group 1, the NTFS boot sector by its backup in the last
    // sector, the FAT32 one by its backup at sector 6, the exFAT boot region by its backup
    // at sector 12, and, for FAT12/16, which keep no copy, the boot sector by the FAT right
    // after it. how says which it went by. Empty where no copy is found.
    std::vector<NamedRange> FirstStructures(int64_t offset, int64_t length, std::string& how) {
        std::vector<NamedRange> named;
        unsigned char b[512];
        const auto add = [&](int64_t from, int64_t n, const std::string& name) {
            if (n > 0 && from < length) named.push_back({{offset + from, std::min(n, length - from)}, name});
        };
        const auto read = [&](int64_t at, unsigned char* dst, size_t n) {
            return at >= 0 && at + static_cast<int64_t>(n) <= length && Read(offset + at, dst, n);
        };
        const auto text = [&](const unsigned char* at, const char* want) {
            return std::memcmp(at, want, std::strlen(want)) == 0;
        };
        const auto boot = [&](const unsigned char* x) { return x[510] == 0x55 && x[511] == 0xaa; };
        // ext2/3/4: group 1 begins at block 8 * block size (+1 for blocks of 1 KiB).
        for (int log = 0; log <= 6; ++log) {
            unsigned char sb[1024];
            const int64_t blockBytes = int64_t{1024} << log, firstData = log == 0 ? 1 : 0;
            if (!read((firstData + 8 * blockBytes) * blockBytes, sb, sizeof sb)) break;
            if (Le16(sb + 0x38) != 0xef53 || Le32(sb + 0x18) != static_cast<uint32_t>(log) || Le16(sb + 0x5a) != 1 ||
                Le32(sb + 0x20) != static_cast<uint32_t>(8 * blockBytes))
                continue;
            const uint32_t compat = Le32(sb + 0x5c), incompat = Le32(sb + 0x60), roCompat = Le32(sb + 0x64);
            const std::string kind = (incompat & (0x40 | 0x80 | 0x200 | 0x8000)) || (roCompat & (0x8 | 0x10 | 0x20 | 0x40 | 0x400))
                                         ? "ext4"
                                     : (compat & 0x4) ? "ext3"
                                                      : "ext2";
            const bool wide = incompat & 0x80;
            const int64_t blocks = Le32(sb + 0x04) | (wide ? static_cast<int64_t>(Le32(sb + 0x150)) << 32 : 0);
            const int64_t descBytes = wide ? std::max<int64_t>(Le16(sb + 0xfe), 32) : 32;
            const int64_t groups = (blocks - firstData + 8 * blockBytes - 1) / (8 * blockBytes);
            const int64_t gdt = (groups * descBytes + blockBytes - 1) / blockBytes;
            add(0, 1024, kind + " boot block");
            add(1024, std::max<int64_t>(1024, blockBytes - 1024), kind + " superblock");
            add((firstData + 1) * blockBytes, gdt * blockBytes, kind + " group descriptors");
            add((firstData + 1 + gdt) * blockBytes, Le16(sb + 0xce) * blockBytes, kind + " reserved group descriptors");
            how = "its " + kind + " superblock cannot be read (the file system was recognised by its backup in group 1)";
            return named;
        }
        // NTFS: the backup boot sector is the volume's last sector.
        for (const int64_t sector : {512, 4096}) {
            if (!read(length - sector, b, sizeof b) || !text(b + 3, "NTFS    ") || !boot(b) || Le16(b + 0x0b) != sector)
                continue;
            add(0, 8192, "NTFS boot sector");
            how = "its NTFS boot sector cannot be read (the file system was recognised by its backup in its last sector)";
            return named;
        }
        // FAT32 keeps a backup boot sector at sector 6, exFAT a backup boot region at 12.
        for (const int64_t sector : {512, 4096}) {
            if (read(6 * sector, b, sizeof b) && boot(b) && text(b + 0x52, "FAT32   ") && Le16(b + 0x0b) == sector &&
                Le16(b + 0x32) == 6) {
                const int64_t reserved = Le16(b + 0x0e), fatBytes = static_cast<int64_t>(Le32(b + 0x24)) * sector;
                add(0, sector, "FAT32 boot sector");
                add(sector, (reserved - 1) * sector, "FAT32 reserved sectors");
                add(reserved * sector, fatBytes, "FAT32 FAT");
                if (b[0x10] > 1) add(reserved * sector + fatBytes, fatBytes, "FAT32 second FAT");
                how = "its FAT32 boot sector cannot be read (the file system was recognised by its backup at sector 6)";
                return named;
            }
            if (read(12 * sector, b, sizeof b) && boot(b) && text(b + 3, "EXFAT   ") && (int64_t{1} << b[0x6c]) == sector) {
                add(0, sector, "exFAT boot sector");
                add(sector, 11 * sector, "exFAT boot region");
                add(static_cast<int64_t>(Le32(b + 0x50)) * sector, static_cast<int64_t>(Le32(b + 0x54)) * sector,
                    "exFAT FAT");
                how = "its exFAT boot sector cannot be read (the file system was recognised by its backup boot region "
                      "at sector 12)";
                return named;
            }
        }
        // FAT12/16: a FAT begins with the media byte and all ones, some reserved sectors in
        // after a boot sector that reads as zeros (unreadable).
        unsigned char zero[512] = {};
        if (!read(0, b, sizeof b) || std::memcmp(b, zero, sizeof b) != 0) return {};
        for (int64_t s = 1; s <= 64; ++s) {
            if (!read(s * 512, b, sizeof b)) break;
            if (b[0] < 0xf0 || b[1] != 0xff || b[2] != 0xff) continue;
            // FAT32's first entries are 28 bits wide: F8 FF FF 0F, then FF FF FF 0F or
            // the same with the clean-shutdown bits cleared.
            const bool fat32 = b[3] == 0x0f && b[4] == 0xff && b[5] == 0xff && (b[7] & 0xf0) == 0;
            const std::string kind = fat32 ? "FAT32" : "FAT";
            add(0, 512, kind + " boot sector");
            add(512, (s - 1) * 512, kind + " reserved sectors");
            how = "its " + kind + " boot sector cannot be read (its first FAT was found at sector " + std::to_string(s) +
                  (fat32 ? "; its backup boot sector cannot be read either)"
                         : "; FAT12 and FAT16 keep no copy of their boot sector)");
            return named;
        }
        return {};
    }

    // FAT12/16/32: every copy of the FAT must say the same of every cluster, since the
    // library reads the first: where one differs, one of them is wrong and which cannot be
    // told. Empty when they agree (or one alone is kept, or in use); else where they do not.
    std::string FatCopies(const TSK_FS_INFO* fs, int64_t offset) {
        if (fs->ftype != TSK_FS_TYPE_FAT12 && fs->ftype != TSK_FS_TYPE_FAT16 && fs->ftype != TSK_FS_TYPE_FAT32)
            return {};
        unsigned char b[512];
        if (!Read(offset, b, sizeof b)) return "whose boot sector could not be read";
        const bool fat32 = fs->ftype == TSK_FS_TYPE_FAT32, fat12 = fs->ftype == TSK_FS_TYPE_FAT12;
        const int64_t sector = Le16(b + 0x0b), perCluster = b[0x0d], reserved = Le16(b + 0x0e), copies = b[0x10];
        const int64_t fatSectors = Le16(b + 0x16) ? Le16(b + 0x16) : Le32(b + 0x24);
        const int64_t total = Le16(b + 0x13) ? Le16(b + 0x13) : Le32(b + 0x20);
        if (fat32 && (Le16(b + 0x28) & 0x80))  // mirroring off: only the active FAT is kept up
            return (Le16(b + 0x28) & 0xf) == 0 ? std::string() : "whose FAT in use is not the first";
        if (copies < 2) return {};
        const int64_t data = reserved + copies * fatSectors + (Le16(b + 0x11) * 32 + sector - 1) / std::max<int64_t>(sector, 1);
        if (sector < 512 || perCluster == 0 || fatSectors == 0 || total <= data) return "whose boot sector is inconsistent";
        // The entries of every cluster, past the two the FAT keeps for itself (the media
        // byte, the clean-shutdown bits).
        const int64_t entries = (total - data) / perCluster + 2;
        const int64_t skip = fat32 ? 8 : fat12 ? 3 : 4;
        const int64_t bytes = std::min(fat32 ? entries * 4 : fat12 ? (entries * 3 + 1) / 2 : entries * 2, fatSectors * sector);
        const int64_t fatBytes = fatSectors * sector, first = offset + reserved * sector;
        constexpr int64_t kChunk = 1 << 20;
        std::vector<unsigned char> one(static_cast<size_t>(std::min(kChunk, std::max<int64_t>(bytes, 1)))), other(one.size());
        for (int64_t k = 1; k < copies; ++k) {
            for (int64_t at = skip; at < bytes; at += kChunk) {
                const size_t n = static_cast<size_t>(std::min(kChunk, bytes - at));
                if (!Read(first + at, one.data(), n) || !Read(first + k * fatBytes + at, other.data(), n))
                    return "whose FATs could not be read";
                const auto [x, y] = std::mismatch(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(n), other.begin());
                if (x == one.begin() + static_cast<std::ptrdiff_t>(n)) continue;
                const int64_t differ = at + (x - one.begin());
                const int64_t cluster = fat32 ? differ / 4 : fat12 ? differ * 2 / 3 : differ / 2;
                return (copies == 2 ? std::string("whose two FATs differ")
                                    : "whose FATs 1 and " + std::to_string(k + 1) + " differ") +
                       " (at cluster " + std::to_string(cluster) + ")";
            }
        }
        return {};
    }

    // ext2/3/4: the blocks in use, from each group's block bitmap; a group whose bitmap
    // was never written (BLOCK_UNINIT) holds only metadata, whatever that block says: its
    // backup superblock and descriptors, and any group's bitmaps and inode table placed
    // there. The result must add up to the superblock's free-block count: a damaged bitmap
    // could otherwise call blocks free that hold data. Empty when it does.
    // With references, every block the inodes in use reference must then be among them too
    // (ExtReferences): empty when it is.
    std::string ExtUsed(const TSK_FS_INFO* fs, int64_t offset, std::vector<ByteRange>& used,
                        std::vector<NamedRange>* named = nullptr, bool references = false) {
        unsigned char b[1024];
        if (!Read(offset + 1024, b, sizeof b)) return "whose superblock could not be read";
        const bool wide = Le32(b + 0x60) & 0x80;  // 64-bit block numbers and counts
        uint64_t free = Le32(b + 0x0c);
        if (wide) free |= static_cast<uint64_t>(Le32(b + 0x158)) << 32;
        const int64_t blockBytes = fs->block_size;
        const int64_t firstData = Le32(b + 0x14);
        const int64_t perGroup = Le32(b + 0x20);
        const int64_t blocks = static_cast<int64_t>(fs->last_block) + 1;
        if (perGroup <= 0 || perGroup > blockBytes * 8 || firstData >= blocks) return "whose superblock is inconsistent";
        const int64_t groups = (blocks - firstData + perGroup - 1) / perGroup;
        const int64_t descBytes = wide ? std::max<int64_t>(Le16(b + 0xfe), 32) : 32;
        if (groups * descBytes > (int64_t{64} << 20)) return "whose superblock is inconsistent";
        if (Le32(b + 0x60) & 0x10) return "with meta_bg, whose descriptors are not read here";
        const int64_t gdtBlocks = (groups * descBytes + blockBytes - 1) / blockBytes;
        const int64_t reserved = Le16(b + 0xce);
        const bool sparse = Le32(b + 0x64) & 0x1, sparse2 = Le32(b + 0x5c) & 0x200;
        const auto powerOf = [](int64_t g, int64_t base) {
            while (g > 1 && g % base == 0) g /= base;
            return g == 1;
        };
        const auto hasBackup = [&](int64_t g) {
            if (g == 0) return true;
            if (sparse2) return g == Le32(b + 0x24c) || g == Le32(b + 0x250);
            return !sparse || g == 1 || powerOf(g, 3) || powerOf(g, 5) || powerOf(g, 7);
        };
        const int64_t inodeTable = (static_cast<int64_t>(Le32(b + 0x28)) * Le16(b + 0x58) + blockBytes - 1) / blockBytes;
        std::vector<unsigned char> gdt(static_cast<size_t>(groups * descBytes));
        if (!Read(offset + (firstData + 1) * blockBytes, gdt.data(), gdt.size()))
            return "whose group descriptors could not be read";
        const auto block = [&](const unsigned char* d, int lo, int hi) {
            return static_cast<int64_t>(Le32(d + lo)) | (descBytes >= 64 ? static_cast<int64_t>(Le32(d + hi)) << 32 : 0);
        };
        const auto at = [&](int64_t n) { return offset + n * blockBytes; };
        // The metadata of every group, then the bitmaps' runs (in order), merged at the end.
        used.clear();
        std::vector<ByteRange> runs;
        if (firstData > 0) used.push_back({offset, firstData * blockBytes});  // the boot block of 1 KiB blocks
        const std::string kind = Kind(fs) + " ";
        const auto name = [&](const ByteRange& r, const std::string& what) {
            if (named) named->push_back({r, kind + what});
        };
        if (firstData > 0) name({offset, firstData * blockBytes}, "boot block");
        std::vector<unsigned char> bitmap(static_cast<size_t>(blockBytes));
        for (int64_t g = 0; g < groups; ++g) {
            const unsigned char* d = gdt.data() + g * descBytes;
            if (block(d, 0x0, 0x20) >= blocks || block(d, 0x4, 0x24) >= blocks ||
                block(d, 0x8, 0x28) > blocks - inodeTable)
                return "whose group descriptors place metadata beyond its end";
            const std::string group = ", group " + std::to_string(g);
            const auto add = [&](const ByteRange& r, const std::string& what) {
                used.push_back(r);
                name(r, what + group);
            };
            add({at(block(d, 0x0, 0x20)), blockBytes}, "block bitmap");
            add({at(block(d, 0x4, 0x24)), blockBytes}, "inode bitmap");
            add({at(block(d, 0x8, 0x28)), inodeTable * blockBytes}, "inode table");
            const int64_t first = firstData + g * perGroup;
            if (hasBackup(g))
                add({at(first), std::min(1 + gdtBlocks + reserved, blocks - first) * blockBytes},
                    g == 0 ? "superblock and group descriptors" : "backup superblock and group descriptors");
            if (Le16(d + 0x12) & 0x2) continue;  // BLOCK_UNINIT
            if (!Read(at(block(d, 0x0, 0x20)), bitmap.data(), bitmap.size()))
                return "whose block bitmap of group " + std::to_string(g) + " could not be read";
            // Runs of set bits, a byte at a time where a byte is all one or the other.
            const int64_t n = std::min(perGroup, blocks - first);
            for (int64_t i = 0; i < n;) {
                const unsigned char byte = bitmap[static_cast<size_t>(i / 8)];
                if (i % 8 == 0 && i + 8 <= n && (byte == 0 || byte == 0xff)) {
                    if (byte) Append(runs, at(first + i), 8 * blockBytes);
                    i += 8;
                    continue;
                }
                if (byte >> (i % 8) & 1) Append(runs, at(first + i), blockBytes);
                ++i;
            }
        }
        used.insert(used.end(), runs.begin(), runs.end());
        std::sort(used.begin(), used.end(), [](const ByteRange& x, const ByteRange& y) { return x.offset < y.offset; });
        std::vector<ByteRange> merged;
        for (const ByteRange& r : used) Append(merged, r.offset, r.length);
        used = std::move(merged);
        const uint64_t walked = static_cast<uint64_t>(blocks - RangesBytes(used) / blockBytes);
        if (free != walked)
            return "whose bitmaps count " + std::to_string(walked) + " free blocks where its superblock counts " +
                   std::to_string(free);
        if (!references) return {};
        ExtInodes e{b, gdt.data(), descBytes, groups, offset, blockBytes, blocks, &used};
        return ExtReferences(e);
    }

    // What ExtReferences reads a file system by: its superblock and group descriptors, and
    // the blocks in use (sorted byte ranges, merged).
    struct ExtInodes {
        const unsigned char* sb;
        const unsigned char* gdt;
        int64_t descBytes, groups, offset, blockBytes, blocks;
        const std::vector<ByteRange>* used;
    };

    // Every block an inode in use references, through its extent tree (with the tree's
    // index blocks) or its block map (with the indirect blocks), and its extended
    // attribute block, must be in use: a block bitmap that calls one of them free (its
    // counts may still add up) would leave it out of a copy of the used space. Only the
    // parts of the inode tables that hold inodes in use are read, as the group
    // descriptors (INODE_UNINIT, the unused tail of a table) and the inode bitmaps say:
    // the cost follows the inodes in use, not the volume's size. Empty when every
    // reference is in use; else the first that is not.
    std::string ExtReferences(const ExtInodes& e) {
        const unsigned char* sb = e.sb;
        const int64_t perGroup = Le32(sb + 0x28);
        const int64_t inodeBytes = Le32(sb + 0x4c) >= 1 ? Le16(sb + 0x58) : 128;
        const uint32_t incompat = Le32(sb + 0x60), roCompat = Le32(sb + 0x64);
        const bool csum = roCompat & (0x10 | 0x400);  // gdt_csum, metadata_csum: the uninit flags are kept
        const bool huge = roCompat & 0x8, wide = incompat & 0x80;
        if (perGroup <= 0 || perGroup > e.blockBytes * 8 || inodeBytes < 128 || inodeBytes > e.blockBytes ||
            (inodeBytes & (inodeBytes - 1)) != 0)
            return "whose superblock is inconsistent";
        const auto inUse = [&](int64_t block, int64_t count) {
            const int64_t at = e.offset + block * e.blockBytes, end = at + count * e.blockBytes;
            auto it = std::upper_bound(e.used->begin(), e.used->end(), at,
                                       [](int64_t v, const ByteRange& r) { return v < r.offset; });
            if (it == e.used->begin()) return false;
            --it;
            return end <= it->offset + it->length;
        };
        std::string why;
        uint64_t inode = 0;
        // Whether [block, block + count) may be referenced; why says what is wrong when not.
        const auto take = [&](uint64_t block, uint64_t count) {
            if (block >= static_cast<uint64_t>(e.blocks) || count > static_cast<uint64_t>(e.blocks) - block) {
                why = "whose inode " + std::to_string(inode) + " references block " + std::to_string(block) +
                      ", beyond its end";
                return false;
            }
            if (inUse(static_cast<int64_t>(block), static_cast<int64_t>(count))) return true;
            while (count > 1 && inUse(static_cast<int64_t>(block), 1)) ++block, --count;  // the first free one
            why = "whose inode " + std::to_string(inode) + " references block " + std::to_string(block) +
                  ", which its block bitmap calls free";
            return false;
        };
        // One buffer per level of a tree, reused.
        std::vector<std::vector<unsigned char>> level(6, std::vector<unsigned char>(static_cast<size_t>(e.blockBytes)));
        const auto readBlock = [&](uint64_t block, int depth) {
            if (Read(e.offset + static_cast<int64_t>(block) * e.blockBytes, level[static_cast<size_t>(depth)].data(),
                     level[static_cast<size_t>(depth)].size()))
                return true;
            why = "whose block " + std::to_string(block) + " (of inode " + std::to_string(inode) + ") could not be read";
            return false;
        };
        // An extent tree's node of bytes bytes; depth is what its parent says it must be (-1: the root).
        std::function<bool(const unsigned char*, size_t, int)> extents = [&](const unsigned char* h, size_t bytes,
                                                                              int depth) {
            const unsigned entries = Le16(h + 2), most = Le16(h + 4), own = Le16(h + 6);
            if (Le16(h) != 0xf30a || entries > most || 12 + size_t{entries} * 12 > bytes || own > 5 ||
                (depth >= 0 && static_cast<int>(own) != depth)) {
                why = "whose inode " + std::to_string(inode) + " has a damaged extent tree";
                return false;
            }
            for (unsigned i = 0; i < entries; ++i) {
                const unsigned char* x = h + 12 + i * 12;
                if (own == 0) {
                    unsigned length = Le16(x + 4);
                    if (length > 32768) length -= 32768;  // an extent not yet written: still allocated
                    const uint64_t start = static_cast<uint64_t>(Le16(x + 6)) << 32 | Le32(x + 8);
                    if (length && !take(start, length)) return false;
                    continue;
                }
                const uint64_t child = static_cast<uint64_t>(Le16(x + 8)) << 32 | Le32(x + 4);
                if (!take(child, 1) || !readBlock(child, static_cast<int>(own) - 1)) return false;
                const auto& node = level[own - 1];
                if (!extents(node.data(), node.size(), static_cast<int>(own) - 1)) return false;
            }
            return true;
        };
        // A block map's indirect block at depth 1 (its entries data), 2 or 3.
        std::function<bool(uint64_t, int)> indirect = [&](uint64_t block, int depth) {
            if (!take(block, 1) || !readBlock(block, depth)) return false;
            const auto& node = level[static_cast<size_t>(depth)];
            for (size_t i = 0; i + 4 <= node.size(); i += 4) {
                const uint64_t to = Le32(node.data() + i);
                if (to == 0) continue;
                if (depth == 1 ? !take(to, 1) : !indirect(to, depth - 1)) return false;
            }
            return true;
        };
        const auto check = [&](const unsigned char* p) {
            const unsigned mode = Le16(p);
            if (mode == 0 || Le16(p + 0x1a) == 0) return true;  // no file, or one deleted
            const uint32_t flags = Le32(p + 0x20);
            const uint64_t attributes = Le32(p + 0x68) | (wide ? static_cast<uint64_t>(Le16(p + 0x76)) << 32 : 0);
            if (attributes && !take(attributes, 1)) return false;
            const unsigned type = mode & 0xf000;
            if (type != 0x8000 && type != 0x4000 && type != 0xa000) return true;  // devices, pipes, sockets
            if (flags & 0x10000000) return true;                                    // inline data
            uint64_t sectors = Le32(p + 0x1c) | (huge ? static_cast<uint64_t>(Le16(p + 0x74)) << 32 : 0);
            if (huge && (flags & 0x40000)) sectors *= static_cast<uint64_t>(e.blockBytes / 512);
            // No block but the attributes': an empty file, a fast symlink (its target in i_block).
            if (sectors <= (attributes ? static_cast<uint64_t>(e.blockBytes / 512) : 0)) return true;
            const unsigned char* map = p + 0x28;
            if (flags & 0x80000) return extents(map, 60, -1);
            for (int i = 0; i < 12; ++i)
                if (const uint64_t to = Le32(map + 4 * i); to && !take(to, 1)) return false;
            for (int i = 0; i < 3; ++i)
                if (const uint64_t to = Le32(map + 48 + 4 * i); to && !indirect(to, i + 1)) return false;
            return true;
        };
        std::vector<unsigned char> bitmap(static_cast<size_t>(e.blockBytes)), table;
        const int64_t chunk = std::max<int64_t>(inodeBytes, (int64_t{4} << 20) / inodeBytes * inodeBytes);
        for (int64_t g = 0; g < e.groups; ++g) {
            const unsigned char* d = e.gdt + g * e.descBytes;
            const bool long64 = e.descBytes >= 64;
            if (csum && (Le16(d + 0x12) & 0x1)) continue;  // INODE_UNINIT: no inode in use
            const int64_t freeInodes = Le16(d + 0x0e) | (long64 ? static_cast<int64_t>(Le16(d + 0x2e)) << 16 : 0);
            if (freeInodes >= perGroup) continue;
            int64_t limit = perGroup;
            if (csum) {
                const int64_t unused = Le16(d + 0x1c) | (long64 ? static_cast<int64_t>(Le16(d + 0x32)) << 16 : 0);
                if (unused > perGroup) return "whose group descriptors are inconsistent";
                limit -= unused;
            }
            if (limit <= 0) continue;
            const int64_t map = Le32(d + 0x4) | (long64 ? static_cast<int64_t>(Le32(d + 0x24)) << 32 : 0);
            const int64_t first = Le32(d + 0x8) | (long64 ? static_cast<int64_t>(Le32(d + 0x28)) << 32 : 0);
            if (!Read(e.offset + map * e.blockBytes, bitmap.data(), bitmap.size()))
                return "whose inode bitmap of group " + std::to_string(g) + " could not be read";
            int64_t last = -1;  // the last inode in use within the limit
            for (int64_t i = std::min<int64_t>(limit, e.blockBytes * 8) - 1; i >= 0 && last < 0; --i)
                if (bitmap[static_cast<size_t>(i / 8)] >> (i % 8) & 1) last = i;
            for (int64_t from = 0; from <= last; from += chunk / inodeBytes) {
                const int64_t count = std::min(chunk / inodeBytes, last + 1 - from);
                table.resize(static_cast<size_t>(count * inodeBytes));
                if (!Read(e.offset + first * e.blockBytes + from * inodeBytes, table.data(), table.size()))
                    return "whose inode table of group " + std::to_string(g) + " could not be read";
                for (int64_t i = from; i < from + count; ++i) {
                    if ((bitmap[static_cast<size_t>(i / 8)] >> (i % 8) & 1) == 0) continue;
                    inode = static_cast<uint64_t>(g * perGroup + i + 1);
                    // The resize inode's blocks are the reserved descriptor blocks and their
                    // backups, held by their places; its map is not a file's.
                    if (inode == 7) continue;
                    if (!check(table.data() + (i - from) * inodeBytes)) return why;
                }
            }
        }
        return {};
    }

    const TskApi& t_;
    TSK_IMG_INFO* img_;
};

// Opens the volume read through read for the library; null, with why, where it cannot.
TSK_IMG_INFO* OpenImage(const TskApi& t, const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes,
                        std::string& why, const StopCheck& stop) {
    auto* hi = static_cast<HandleImage*>(t.tsk_img_malloc(sizeof(HandleImage)));
    if (!hi) throw std::bad_alloc();
    hi->read = &read;
    hi->stop = &stop;
    hi->stopped = false;
    hi->length = volumeBytes;
    new (&hi->error) vs::SysError();
    TSK_IMG_INFO* img = t.tsk_img_open_external(hi, volumeBytes, std::max(sectorBytes, 512u), ReadHandle,
                                                CloseHandle, DescribeHandle);
    if (!img) {
        std::destroy_at(&hi->error);
        t.tsk_img_free(hi);
        why = t.tsk_error_get() ? t.tsk_error_get() : "";
    }
    return img;
}

// The first read of the volume that failed.
vs::SysError ReadError(TSK_IMG_INFO* img) { return reinterpret_cast<HandleImage*>(img)->error; }

// CRC-32 as GPT keeps it (IEEE 802.3, reflected).
uint32_t Crc32(const unsigned char* p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// The largest table of GPT entries read: 32 times the usual 16 KiB.
constexpr uint64_t kMaxGptEntriesBytes = 512 << 10;

// What a GPT header that checks out gives: its usable sectors, in bytes.
struct GptBounds {
    int64_t sector = 0;
    int64_t firstUsable = 0;
    int64_t usableEnd = 0;  // the byte after the last usable sector
};

// Why the GPT header at sector lba cannot be trusted, or an empty text (and its bounds)
// when it checks out: its CRC, its own place, its usable sectors within the volume, and
// its entries (a sane size and count, between the header and the usable sectors for
// the primary, after them for the backup, and their CRC). Nothing beyond what the
// header's own bounds allow is read.
std::string CheckGptHeader(const TskApi& t, TSK_IMG_INFO* img, int64_t sector, int64_t lba, int64_t volumeBytes,
                           GptBounds& bounds) {
    const int64_t sectors = volumeBytes / sector;
    std::vector<unsigned char> h(static_cast<size_t>(sector));
    if (lba <= 0 || lba >= sectors || !ReadBytes(t, img, lba * sector, h.data(), h.size())) return "cannot be read";
    if (std::memcmp(h.data(), "EFI PART", 8) != 0) return "is missing";
    const uint32_t size = Le32(h.data() + 12);
    if (size < 92 || size > sector) return "gives a header size of " + std::to_string(size) + " bytes";
    const uint32_t crc = Le32(h.data() + 16);
    std::memset(h.data() + 16, 0, 4);
    if (Crc32(h.data(), size) != crc) return "fails its CRC";
    const uint64_t self = Le64(h.data() + 24), first = Le64(h.data() + 40), last = Le64(h.data() + 48);
    const uint64_t entriesAt = Le64(h.data() + 72);
    const uint32_t count = Le32(h.data() + 80), entryBytes = Le32(h.data() + 84), entriesCrc = Le32(h.data() + 88);
    if (self != static_cast<uint64_t>(lba)) return "gives its own place as sector " + std::to_string(self);
    if (first > last || last >= static_cast<uint64_t>(sectors))
        return "gives usable sectors " + std::to_string(first) + " to " + std::to_string(last) + " of a volume of " +
               std::to_string(sectors);
    if (entryBytes < 128 || entryBytes % 8 != 0 || entryBytes > 4096)
        return "gives entries of " + std::to_string(entryBytes) + " bytes";
    const uint64_t tableBytes = uint64_t{count} * entryBytes;
    const uint64_t tableSectors = (tableBytes + static_cast<uint64_t>(sector) - 1) / static_cast<uint64_t>(sector);
    const bool fits = lba == 1 ? entriesAt >= 2 && entriesAt + tableSectors <= first
                               : entriesAt > last && entriesAt + tableSectors <= static_cast<uint64_t>(lba);
    if (tableBytes > kMaxGptEntriesBytes || !fits)
        return "gives " + std::to_string(count) + " entries of " + std::to_string(entryBytes) + " bytes at sector " +
               std::to_string(entriesAt) + ", which do not fit " +
               (lba == 1 ? "between it and the usable sectors" : "between the usable sectors and it");
    std::vector<unsigned char> entries(static_cast<size_t>(tableBytes));
    if (!entries.empty() &&
        !ReadBytes(t, img, static_cast<int64_t>(entriesAt) * sector, entries.data(), entries.size()))
        return "has entries that cannot be read";
    if (Crc32(entries.data(), entries.size()) != entriesCrc) return "has entries that fail their CRC";
    bounds = {sector, static_cast<int64_t>(first) * sector, static_cast<int64_t>(last + 1) * sector};
    return {};
}

// Why the GPT at the volume's start cannot be trusted (its primary header, and what the
// backup at the volume's last sector says then), or an empty text and its bounds. found:
// whether there is a GPT header (or a protective MBR) there at all.
std::string CheckGpt(const TskApi& t, TSK_IMG_INFO* img, unsigned sectorBytes, int64_t volumeBytes, bool protective,
                     bool& found, GptBounds& bounds) {
    found = false;
    // The sector size the image was opened with, and the usual ones a GPT may have been
    // written with: the library looks for one at each.
    std::vector<int64_t> sizes = {sectorBytes};
    for (int64_t s : {512, 4096})
        if (s != sectorBytes) sizes.push_back(s);
    for (int64_t sector : sizes) {
        unsigned char sig[8];
        if (!ReadBytes(t, img, sector, sig, sizeof sig) || std::memcmp(sig, "EFI PART", 8) != 0) continue;
        found = true;
        const std::string primary = CheckGptHeader(t, img, sector, 1, volumeBytes, bounds);
        if (primary.empty()) return {};
        GptBounds b;
        const int64_t lastSector = volumeBytes / sector - 1;
        const std::string backup = CheckGptHeader(t, img, sector, lastSector, volumeBytes, b);
        return "its GPT's primary header " + primary + " (" +
               (backup.empty() ? "its backup header at sector " + std::to_string(lastSector) +
                                     " is intact: a partitioning tool can restore the primary from it)"
                               : "and its backup header at sector " + std::to_string(lastSector) + " " + backup + ")");
    }
    if (protective) {
        found = true;
        return "its MBR is a GPT's protective one, but no GPT header follows it";
    }
    return {};
}

// The four entries of a DOS partition table (an MBR) in the volume's first sector, if it
// has one: why they cannot be a partition table (a boot flag other than 0 or 0x80, an
// entry that starts on the table itself or runs past the volume's end), or an empty text.
std::string CheckMbrEntries(const unsigned char* s, int64_t volumeBytes, unsigned sectorBytes) {
    const uint64_t sectors = static_cast<uint64_t>(volumeBytes) / std::max(sectorBytes, 512u);
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = s + 446 + 16 * i;
        const uint64_t start = Le32(e + 8), count = Le32(e + 12);
        const std::string entry = "its MBR's entry " + std::to_string(i + 1);
        if (count == 0) continue;
        if (e[0] != 0 && e[0] != 0x80) return entry + " has a boot flag of " + std::to_string(e[0]);
        if (start == 0) return entry + " starts on the table itself";
        if (start + count > sectors)
            return entry + " (sectors " + std::to_string(start) + " to " + std::to_string(start + count - 1) +
                   ") runs past the volume's end (" + std::to_string(sectors) + " sectors)";
    }
    return {};
}

// The kinds of file system read here, as the library detects each alone.
const struct {
    TSK_FS_TYPE_ENUM type;
    const char* name;
} kProbes[] = {{TSK_FS_TYPE_EXT_DETECT, "ext2/3/4"}, {TSK_FS_TYPE_FAT_DETECT, "FAT or exFAT"},
               {TSK_FS_TYPE_NTFS_DETECT, "NTFS"}};

// At offset: the kind the library detects (empty where none), or in ambiguous why no
// one kind can be read there: the signatures of more than one file system.
std::string ProbeFileSystem(const TskApi& t, TSK_IMG_INFO* img, int64_t offset, std::string& ambiguous) {
    ambiguous.clear();
    t.tsk_error_reset();
    if (TSK_FS_INFO* fs = t.tsk_fs_open_img(img, offset, TSK_FS_TYPE_DETECT)) {
        const std::string kind = t.tsk_fs_type_toname(fs->ftype);
        t.tsk_fs_close(fs);
        return kind;
    }
    // Detection gives up where more than one kind opens: which of ours do.
    std::vector<std::string> opened;
    for (const auto& probe : kProbes) {
        if (StopNow(img)) return {};
        t.tsk_error_reset();
        if (TSK_FS_INFO* fs = t.tsk_fs_open_img(img, offset, probe.type)) {
            opened.push_back(probe.name);
            t.tsk_fs_close(fs);
        }
    }
    t.tsk_error_reset();
    if (!opened.empty())
        ambiguous = "its layout is contradictory: it holds the signatures of more than one file system (" +
                    opened.front() + (opened.size() > 1 ? " and " + opened[1] : " and another") +
                    "), and which one is current cannot be told";
    return {};
}

// Calls each(where, offset, length, ambiguous) for a file system over the whole volume
// (where is name), or else for each allocated partition of its partition table, whose
// line goes into table and whose own sectors (the table, its copies) into tableRanges;
// ambiguous says why an area cannot be read (more than one file system's signature in
// it). A partition is named by its number as the system numbers it (/dev/sdb2 is
// partition 2; a DOS logical partition 5 and on).
// Returns why the volume's layout cannot be trusted, and then calls each for nothing:
// the probes disagree (a partition table and a file system both at its start;
// partitions that overlap each other or the table's own sectors, or run past the
// table's bounds: a GPT's usable sectors, the volume's end), or the table is invalid (a
// GPT whose header or entries do not check out, an MBR whose entries cannot be). An
// invalid table is never walked: the library would take its word for how much to read.
template <class F>
std::string EachArea(const TskApi& t, TSK_IMG_INFO* img, int64_t volumeBytes, unsigned sectorBytes,
                     const std::string& name, std::string& table, F each,
                     std::vector<ByteRange>* tableRanges = nullptr) {
    std::string ambiguous;
    const std::string direct = ProbeFileSystem(t, img, 0, ambiguous);
    if (StopNow(img)) return {};
    unsigned char first[512] = {};
    const bool mbr = ReadBytes(t, img, 0, first, sizeof first) && first[510] == 0x55 && first[511] == 0xaa;
    bool protective = false;
    for (int i = 0; mbr && i < 4; ++i) protective = protective || first[446 + 16 * i + 4] == 0xee;
    bool gpt = false;
    GptBounds bounds;
    if (std::string why = CheckGpt(t, img, sectorBytes, volumeBytes, protective, gpt, bounds); !why.empty())
        return why;
    if (StopNow(img)) return {};
    // The tables a probe may find: a GPT where one checked out, a DOS table where the
    // first sector ends as one does, and any kind only where no file system begins at the
    // start. The library's probe for the others reads the volume's last sectors, which
    // most file systems keep free: a rescue of the used space must not read them.
    t.tsk_error_reset();
    TSK_VS_INFO* vs = nullptr;
    if (gpt || mbr || direct.empty())
        vs = t.tsk_vs_open(img, 0, gpt ? TSK_VS_TYPE_GPT : mbr ? TSK_VS_TYPE_DOS : TSK_VS_TYPE_DETECT);
    if (StopNow(img)) {
        if (vs) t.tsk_vs_close(vs);
        return {};
    }
    const std::string fsAtStart = !direct.empty() ? "a file system (" + direct + ")" : !ambiguous.empty() ? "file systems" : "";
    if (vs && vs->vstype == TSK_VS_TYPE_DOS) {
        // A FAT or NTFS boot sector ends as an MBR does: where its "entries" cannot be a
        // table, it is the file system's, not a table.
        const std::string invalid = mbr ? CheckMbrEntries(first, volumeBytes, sectorBytes) : "";
        if (!invalid.empty()) {
            t.tsk_vs_close(vs);
            if (!fsAtStart.empty() || !ambiguous.empty()) vs = nullptr;
            else return "its partition table is invalid: " + invalid;
        }
    }
    if (!vs) {
        if (!ambiguous.empty()) return ambiguous;
        each(name, 0, volumeBytes, std::string());
        return {};
    }
    const std::string kind = t.tsk_vs_type_toname(vs->vstype);
    if (!fsAtStart.empty()) {
        t.tsk_vs_close(vs);
        return "its layout is contradictory: a " + kind + " partition table and " + fsAtStart +
               " both begin at its start, and which one is current cannot be told";
    }
    table = "a " + kind + " partition table with " + std::to_string(vs->part_count) + " entries";
    struct Part {
        int64_t from, length;
        int number;
    };
    std::vector<Part> parts;
    std::vector<ByteRange> own;
    std::string why;
    const auto partName = [](int number) { return "partition " + std::to_string(number); };
    for (TSK_PNUM_T i = 0; i < vs->part_count && why.empty(); ++i) {
        if (StopNow(img)) break;
        const TSK_VS_PART_INFO* p = t.tsk_vs_part_get(vs, i);
        if (!p) continue;
        const int64_t from = static_cast<int64_t>(vs->offset + p->start * vs->block_size);
        const int64_t length = static_cast<int64_t>(p->len * vs->block_size);
        if ((p->flags & TSK_VS_PART_FLAG_META) && p->slot_num < 0 && from >= 0 && length > 0)
            own.push_back({from, std::min(length, volumeBytes - from)});  // the table's own sectors, not an entry
        if ((p->flags & TSK_VS_PART_FLAG_ALLOC) == 0 || (p->flags & TSK_VS_PART_FLAG_META)) continue;
        // A GPT's entries and a DOS table's primary ones by their slot; a DOS logical
        // partition by the extended table that holds it.
        const int number = p->table_num <= 0 ? p->slot_num + 1 : 4 + p->table_num;
        if (from < 0 || length <= 0 || from > volumeBytes || length > volumeBytes - from)
            why = partName(number) + " (bytes " + std::to_string(from) + " to " + std::to_string(from + length) +
                  ") runs past the volume's end (" + std::to_string(volumeBytes) + " bytes)";
        else if (gpt && (from < bounds.firstUsable || from + length > bounds.usableEnd))
            why = partName(number) + " (sectors " + std::to_string(from / bounds.sector) + " to " +
                  std::to_string((from + length) / bounds.sector - 1) + ") lies outside the GPT's usable sectors (" +
                  std::to_string(bounds.firstUsable / bounds.sector) + " to " +
                  std::to_string(bounds.usableEnd / bounds.sector - 1) + ")";
        parts.push_back({from, length, number});
    }
    t.tsk_vs_close(vs);
    if (StopNow(img)) return {};
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.from < b.from; });
    for (size_t i = 1; i < parts.size() && why.empty(); ++i)
        if (parts[i].from < parts[i - 1].from + parts[i - 1].length)
            why = partName(parts[i - 1].number) + " and " + partName(parts[i].number) + " overlap";
    for (const Part& p : parts)
        for (const ByteRange& r : own)
            if (why.empty() && p.from < r.offset + r.length && r.offset < p.from + p.length)
                why = partName(p.number) + " overlaps the partition table's own sectors (bytes " +
                      std::to_string(r.offset) + " to " + std::to_string(r.offset + r.length) + ")";
    if (!why.empty()) {
        table.clear();
        return "its layout is contradictory: its " + kind + " partition table's " + why;
    }
    if (tableRanges) tableRanges->insert(tableRanges->end(), own.begin(), own.end());
    for (const Part& p : parts) {
        if (StopNow(img)) return {};
        const std::string where =
            partName(p.number) + " (" + SizeText(p.length) + " at byte " + std::to_string(p.from) + ")";
        ProbeFileSystem(t, img, p.from, ambiguous);
        each(where, p.from, p.length, ambiguous);
    }
    return {};
}

}  // namespace

bool UsedSpaceAvailable(std::string* why) {
    std::string w;
    const bool ok = LoadLibrary<TskApi>(kTskLibrary, w) != nullptr;
    if (why) *why = ok ? std::string() : "the Sleuth Kit's library could not be loaded: " + w;
    return ok;
}

vs::SysError FindUsedSpace(const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes,
                           const std::string& name, bool mounted, UsedSpace& out, const StopCheck& stop) {
    out = {};
    const auto whole = [&](const std::string& why) {
        out.held = volumeBytes > 0 ? std::vector<ByteRange>{{0, volumeBytes}} : std::vector<ByteRange>{};
        out.heldBytes = volumeBytes;
        out.areas.push_back(why);
        return vs::SysError{};
    };
    if (mounted) return whole(name + " is mounted, so its free space may change while it is read; copied whole");
    std::string why;
    const TskApi* t = LoadLibrary<TskApi>(kTskLibrary, why);
    if (!t) return whole("the file systems cannot be read here (" + why + "); copied whole");

    TSK_IMG_INFO* img = OpenImage(*t, read, sectorBytes, volumeBytes, why, stop);
    if (!img) return whole("the file systems could not be opened for reading (" + why + "); copied whole");
    std::vector<ByteRange> free;
    Reader reader(*t, img);
    std::string table;
    const std::string untrusted = EachArea(
        *t, img, volumeBytes, std::max(sectorBytes, 512u), name, table,
        [&](const std::string& where, int64_t from, int64_t length, const std::string& ambiguous) {
            if (!table.empty() && out.areas.empty()) out.areas.push_back(table + "; tables and gaps are copied whole");
            if (!ambiguous.empty())
                out.areas.push_back(where + ": " + ambiguous + "; copied whole");
            else
                reader.Area(where, from, length, free, out.areas);
        });
    if (!table.empty() && out.areas.empty()) out.areas.push_back(table + "; tables and gaps are copied whole");
    const vs::SysError readError = ReadError(img);
    const bool stopped = StopNow(img);
    t->tsk_img_close(img);
    if (stopped) {
        whole("the reading of the file systems was stopped");
        out.stopped = true;
        return {};
    }
    if (!untrusted.empty()) {
        out.areas.clear();
        free.clear();
        out.areas.push_back(name + ": " + untrusted + "; copied whole");
    }
    std::sort(free.begin(), free.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    out.held = Complement(free, volumeBytes);
    out.heldBytes = RangesBytes(out.held);
    for (const ByteRange& f : free) Append(out.free, f.offset, f.length);
    if (readError) out.areas.push_back("a read failed while the structures were read: " + readError.message);
    out.readFailed = static_cast<bool>(readError);
    out.failure = readError.message;
    return {};
}

vs::SysError NameDamage(const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes, const std::string& name,
                        const std::vector<ByteRange>& bad, const std::vector<ByteRange>& unread, Damage& out,
                        const StopCheck& stop) {
    out = {};
    if (bad.empty()) return {};
    std::string why;
    const TskApi* t = LoadLibrary<TskApi>(kTskLibrary, why);
    if (!t) return vs::Condition(vs::SysError::Cause::Other, "the files in the bad ranges cannot be named here: " + why);
    // The structures are read around what was never read (the bad ranges among it): those
    // bytes read as zeros and are never asked of the volume again.
    const VolumeRead around = [&](int64_t offset, char* dst, size_t length) -> vs::SysError {
        int64_t at = offset;
        const int64_t end = offset + static_cast<int64_t>(length);
        vs::SysError e;
        EachBadIn(unread, offset, end - offset, [&](int64_t a, int64_t n) {
            if (e) return;
            if (a > at) e = read(at, dst + (at - offset), static_cast<size_t>(a - at));
            std::memset(dst + (a - offset), 0, static_cast<size_t>(n));
            at = a + n;
        });
        if (!e && at < end) e = read(at, dst + (at - offset), static_cast<size_t>(end - at));
        return e;
    };
    TSK_IMG_INFO* img = OpenImage(*t, around, sectorBytes, volumeBytes, why, stop);
    if (!img) return vs::Condition(vs::SysError::Cause::Other, name + " could not be opened for reading: " + why);
    Reader reader(*t, img);
    std::string table;
    std::vector<ByteRange> areas;
    std::vector<ByteRange> tables;
    const std::string untrusted = EachArea(
        *t, img, volumeBytes, std::max(sectorBytes, 512u), name, table,
        [&](const std::string& where, int64_t from, int64_t length, const std::string& ambiguous) {
            const std::string area = table.empty() ? std::string() : where;
            if (!ambiguous.empty()) {
                EachBadIn(bad, from, length, [&](int64_t a, int64_t n) {
                    out.pieces.push_back({a, n, DamagedPiece::Kind::Unknown, area, {}, -1});
                });
                out.notes.push_back((area.empty() ? "the volume" : area) + ": " + ambiguous +
                                    "; its bad ranges are not named");
            } else {
                reader.Damage(area, from, length, bad, out);
            }
            areas.push_back({from, length});
        },
        &tables);
    const vs::SysError readError = ReadError(img);
    const bool stopped = StopNow(img);
    t->tsk_img_close(img);
    if (stopped) {
        out = {};
        out.stopped = true;
        return {};
    }
    if (!untrusted.empty()) {
        // Nothing is named from one guess at the layout.
        out = {};
        for (const ByteRange& r : bad) out.pieces.push_back({r.offset, r.length, DamagedPiece::Kind::Unknown, {}, {}, -1});
        out.notes.push_back(name + ": " + untrusted + "; its bad ranges are not named");
        if (readError)
            out.notes.push_back("a read failed while the partition table was read (" + readError.message + ")");
        return {};
    }
    // What lies in no partition: the table's own sectors, and the space outside every
    // partition (where a boot loader may sit, so it is not called free).
    std::sort(areas.begin(), areas.end(), [](const ByteRange& x, const ByteRange& y) { return x.offset < y.offset; });
    int64_t at = 0;
    areas.push_back({volumeBytes, 0});
    for (const ByteRange& a : areas) {
        if (a.offset > at)
            EachBadIn(bad, at, a.offset - at, [&](int64_t b, int64_t n) {
                const bool inTable = std::any_of(tables.begin(), tables.end(), [&](const ByteRange& r) {
                    return b >= r.offset && b < r.offset + r.length;
                });
                if (inTable)
                    out.pieces.push_back({b, n, DamagedPiece::Kind::Metadata, {}, "partition table", -1});
                else
                    out.pieces.push_back({b, n, DamagedPiece::Kind::Unknown, {}, "outside every partition", -1});
            });
        at = std::max(at, a.offset + a.length);
    }
    std::sort(out.pieces.begin(), out.pieces.end(),
              [](const DamagedPiece& x, const DamagedPiece& y) { return x.offset < y.offset; });
    // Neighbouring pieces of one thing become one.
    std::vector<DamagedPiece> merged;
    for (const DamagedPiece& p : out.pieces) {
        if (!merged.empty()) {
            DamagedPiece& m = merged.back();
            if (m.offset + m.length == p.offset && m.kind == p.kind && m.area == p.area && m.path == p.path &&
                (m.fileOffset < 0 ? p.fileOffset < 0 : p.fileOffset == m.fileOffset + m.length)) {
                m.length += p.length;
                continue;
            }
        }
        merged.push_back(p);
    }
    out.pieces = std::move(merged);
    if (readError)
        out.notes.push_back("a read failed while the file systems' structures were read (" + readError.message +
                            "); some bad ranges may not be named");
    const auto structures = std::find_if(out.pieces.begin(), out.pieces.end(), [](const DamagedPiece& p) {
        return p.kind == DamagedPiece::Kind::Metadata || p.kind == DamagedPiece::Kind::Directory;
    });
    if (structures != out.pieces.end())
        out.notes.push_back("bad ranges hit the file systems' structures (" + structures->path +
                            " first): files they describe may be missing from the list");
    return {};
}

#else

bool UsedSpaceAvailable(std::string* why) {
    if (why) *why = "this build of Sectorwise does not read file systems";
    return false;
}

vs::SysError FindUsedSpace(const VolumeRead&, unsigned, int64_t, const std::string&, bool, UsedSpace& out,
                           const StopCheck&) {
    out = {};
    std::string why;
    UsedSpaceAvailable(&why);
    return vs::Condition(vs::SysError::Cause::Other, why);
}

vs::SysError NameDamage(const VolumeRead&, unsigned, int64_t, const std::string&, const std::vector<ByteRange>&,
                        const std::vector<ByteRange>&, Damage& out, const StopCheck&) {
    out = {};
    return vs::Condition(vs::SysError::Cause::Other, "this build of Sectorwise does not read file systems");
}

#endif

namespace {

// Reads of the volume open on h, at any offset, through whole sectors.
VolumeRead HandleReader(const vs::Handle& h, const std::string& name) {
    auto bounce = std::make_shared<std::unique_ptr<AlignedBuffer>>();
    return [&h, name, bounce](int64_t offset, char* dst, size_t length) {
        const size_t need = length + 2 * size_t{std::max(h.SectorSize(), 512u)} + 4096;
        if (!*bounce || (*bounce)->size < need)
            *bounce = std::make_unique<AlignedBuffer>(std::max<size_t>(need, 256 << 10), AlignedBuffer::Fill::None);
        size_t got = 0;
        vs::SysError e = ReadCovering(h, dst, 0, offset, length, (*bounce)->data, got);
        if (!e && got != length)
            e = vs::Condition(vs::SysError::Cause::DeviceGone,
                              name + " ended at byte " + std::to_string(offset + static_cast<int64_t>(got)) +
                                  ", before its size");
        return e;
    };
}

}  // namespace

vs::SysError FindUsedSpace(const vs::Handle& h, int64_t volumeBytes, const std::string& name, bool mounted,
                           UsedSpace& out, const StopCheck& stop) {
    return FindUsedSpace(HandleReader(h, name), std::max(h.SectorSize(), 512u), volumeBytes, name, mounted, out, stop);
}

vs::SysError NameDamageIn(const std::string& path, int64_t volumeBytes, const std::vector<ByteRange>& bad,
                          const std::vector<ByteRange>& unread, Damage& out, const StopCheck& stop) {
    out = {};
    vs::Handle h;
    if (vs::SysError e = vs::OpenVolumeForRead(path, h)) return e;
    return NameDamage(HandleReader(h, path), std::max(h.SectorSize(), 512u), volumeBytes, path, bad, unread, out,
                      stop);
}

std::vector<HeldPiece> HeldPiecePlaces(const std::vector<ByteRange>& held, bool spread) {
    constexpr int64_t kPieceBytes = 64 << 10;
    const int64_t heldBytes = RangesBytes(held);
    std::vector<HeldPiece> pieces;
    if (heldBytes <= 0) return pieces;
    const int64_t length = std::min(kPieceBytes, heldBytes);
    pieces.push_back({0, length, {}});
    if (spread) {
        const int64_t rest = heldBytes - length;
        for (int64_t i = 1; i <= 3; ++i) {
            const int64_t at = i == 3 ? rest : rest / 3 * i / 4096 * 4096;
            if (at > pieces.back().at) pieces.push_back({at, length, {}});
        }
        return pieces;
    }
    // Pieces apart from each other, so that one decoding from the start reads them all.
    for (const int64_t mark : {int64_t{1} << 20, int64_t{4} << 20, int64_t{16} << 20}) {
        int64_t before = 0;  // the held bytes before the range h
        for (const ByteRange& h : held) {
            if (h.offset + h.length > mark) {
                const int64_t into = std::max<int64_t>(0, mark - h.offset);
                const int64_t at = before + into, n = std::min(kPieceBytes, heldBytes - at);
                const ByteRange last = HeldBytesInImage(held, at, n).back();
                if (last.offset + last.length <= kCheapPieceEnd && at >= pieces.back().at + pieces.back().length)
                    pieces.push_back({at, n, {}});
                break;
            }
            before += h.length;
        }
    }
    return pieces;
}

std::vector<ByteRange> HeldBytesInImage(const std::vector<ByteRange>& held, int64_t at, int64_t length) {
    std::vector<ByteRange> out;
    int64_t before = 0;  // the held bytes before the range h
    for (const ByteRange& h : held) {
        if (length <= 0) break;
        if (at < before + h.length) {
            const int64_t into = at - before;
            const int64_t n = std::min(length, h.length - into);
            out.push_back({h.offset + into, n});
            at += n;
            length -= n;
        }
        before += h.length;
    }
    return out;
}

std::string HeldRecordName(const std::string& image) { return image + ".used"; }

namespace {

constexpr char kHeading[] = "sectorwise-held 2";
constexpr char kEarlierHeading[] = "sectorwise-held 1";  // no pieces, no checksum of its own

bool IsChecksum(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string FormatHeldRecord(const HeldRecord& r) {
    std::string s = std::string(kHeading) + "\nlength " + std::to_string(r.length) + "\nxxh128 " + r.xxh128 + "\n";
    for (const HeldPiece& p : r.pieces)
        s += "piece " + std::to_string(p.at) + " " + std::to_string(p.length) + " " + p.xxh128 + "\n";
    for (const ByteRange& h : r.held) s += std::to_string(h.offset) + " " + std::to_string(h.length) + "\n";
    return s + "check " + Xxh128Of(s.data(), s.size()) + "\n";
}

bool ParseHeldRecord(const std::string& text, HeldRecord& r, std::string& why) {
    r = {};
    if (text.empty()) {
        why = "it is empty (a record always lists the ranges its image holds)";
        return false;
    }
    if (text.back() != '\n') {
        why = "it ends inside a line: it was cut short";
        return false;
    }
    // The record's own checksum, on its last line, covers every line before it.
    std::string body = text;
    const std::string heading = text.substr(0, text.find('\n'));
    if (heading == kHeading) {
        const size_t last = text.rfind('\n', text.size() - 2);
        const std::string line = last == std::string::npos ? std::string() : text.substr(last + 1, text.size() - last - 2);
        if (line.rfind("check ", 0) != 0 || !IsChecksum(line.substr(6))) {
            why = "its last line is not its checksum: it was cut short";
            return false;
        }
        if (Xxh128Of(text.data(), last + 1) != line.substr(6)) {
            why = "its lines no longer have the checksum its last line gives: it was edited or damaged";
            return false;
        }
        body.resize(last + 1);
        r.sealed = true;
    } else if (heading != kEarlierHeading) {
        why = "it is not a record of held ranges";
        return false;
    }
    std::istringstream in(body);
    std::string line;
    auto number = [](const std::string& s, int64_t& v) {
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && p == s.data() + s.size() && v >= 0;
    };
    std::getline(in, line);  // the heading
    if (!std::getline(in, line) || line.rfind("length ", 0) != 0 || !number(line.substr(7), r.length)) {
        why = "its length line is missing or not a number";
        return false;
    }
    if (!std::getline(in, line) || line.rfind("xxh128 ", 0) != 0 || !IsChecksum(line.substr(7))) {
        why = "its checksum line is missing or malformed";
        return false;
    }
    r.xxh128 = line.substr(7);
    int64_t end = 0, heldBytes = 0;
    while (std::getline(in, line)) {
        if (r.sealed && r.held.empty() && line.rfind("piece ", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::string at, length, sum, rest;
            HeldPiece p;
            if (!(fields >> at >> length >> sum) || (fields >> rest) || !number(at, p.at) ||
                !number(length, p.length) || p.length == 0 || !IsChecksum(sum)) {
                why = "its piece \"" + line + "\" is malformed";
                return false;
            }
            p.xxh128 = sum;
            r.pieces.push_back(p);
            continue;
        }
        const size_t space = line.find(' ');
        int64_t offset = 0, length = 0;
        if (space == std::string::npos || !number(line.substr(0, space), offset) ||
            !number(line.substr(space + 1), length) || length == 0 || offset < end || length > r.length - offset) {
            why = "its range \"" + line + "\" is malformed, out of order or beyond the image's length";
            return false;
        }
        r.held.push_back({offset, length});
        end = offset + length;
        heldBytes += length;
    }
    if (r.held.empty()) {
        why = "it lists no ranges: it was cut short or emptied";
        return false;
    }
    for (const HeldPiece& p : r.pieces) {
        if (p.length > heldBytes - std::min(p.at, heldBytes)) {
            why = "its piece at " + std::to_string(p.at) + " lies beyond the " + std::to_string(heldBytes) +
                  " bytes its ranges hold";
            return false;
        }
    }
    return true;
}

}  // namespace sw
