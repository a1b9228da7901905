#include "UsedSpace.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <sstream>

#include "AlignedIo.h"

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
    X(tsk_fs_file_attr_get_type)
SW_DECLARE_LIBRARY(TskApi, SW_TSK_FUNCTIONS)
constexpr const char* kTskLibrary = "libtsk.so.19";

// The volume as the library reads it: every read goes through the caller's reader.
struct HandleImage {
    TSK_IMG_INFO info;  // first: the library sees only this part
    const VolumeRead* read;
    int64_t length;
    vs::SysError error;  // the first read that failed
};

ssize_t ReadHandle(TSK_IMG_INFO* img, TSK_OFF_T offset, char* buf, size_t length) {
    auto* hi = reinterpret_cast<HandleImage*>(img);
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
            if (std::string off = ExtUsed(fs, offset, used); !off.empty()) why = kind + " " + off;
        } else if (t_.tsk_fs_block_walk(fs, fs->first_block, fs->last_block,
                                         static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_ALLOC |
                                                                                  TSK_FS_BLOCK_WALK_FLAG_AONLY),
                                         TakeUsedBlock, &walk) != 0) {
            why = kind + " whose allocation could not be read: " + TskError();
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
        if (!fs) return unnamed({});  // nothing there to name: raw data, or a kind not read here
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

    bool Read(int64_t at, unsigned char* dst, size_t n) {
        return t_.tsk_img_read(img_, at, reinterpret_cast<char*>(dst), n) == static_cast<ssize_t>(n);
    }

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

    // ext2/3/4: the blocks in use, from each group's block bitmap; a group whose bitmap
    // was never written (BLOCK_UNINIT) holds only metadata, whatever that block says: its
    // backup superblock and descriptors, and any group's bitmaps and inode table placed
    // there. The result must add up to the superblock's free-block count: a damaged bitmap
    // could otherwise call blocks free that hold data. Empty when it does.
    std::string ExtUsed(const TSK_FS_INFO* fs, int64_t offset, std::vector<ByteRange>& used,
                        std::vector<NamedRange>* named = nullptr) {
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
        if (free == walked) return {};
        return "whose bitmaps count " + std::to_string(walked) + " free blocks where its superblock counts " +
               std::to_string(free);
    }

    const TskApi& t_;
    TSK_IMG_INFO* img_;
};

// Opens the volume read through read for the library; null, with why, where it cannot.
TSK_IMG_INFO* OpenImage(const TskApi& t, const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes,
                        std::string& why) {
    auto* hi = static_cast<HandleImage*>(t.tsk_img_malloc(sizeof(HandleImage)));
    if (!hi) throw std::bad_alloc();
    hi->read = &read;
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

// Calls each(where, offset, length) for a file system over the whole volume (where is
// name), or else for each allocated partition of its partition table, whose line goes
// into table and whose own sectors (the table, its copies) into tableRanges. A
// partition is named by its number as the system numbers it (/dev/sdb2 is partition
// 2; a DOS logical partition 5 and on).
template <class F>
void EachArea(const TskApi& t, TSK_IMG_INFO* img, int64_t volumeBytes, const std::string& name, std::string& table,
              F each, std::vector<ByteRange>* tableRanges = nullptr) {
    t.tsk_error_reset();
    TSK_FS_INFO* direct = t.tsk_fs_open_img(img, 0, TSK_FS_TYPE_DETECT);
    if (direct) t.tsk_fs_close(direct);
    TSK_VS_INFO* vs = direct ? nullptr : t.tsk_vs_open(img, 0, TSK_VS_TYPE_DETECT);
    if (!vs) {
        each(name, 0, volumeBytes);
        return;
    }
    table = "a " + std::string(t.tsk_vs_type_toname(vs->vstype)) + " partition table with " +
            std::to_string(vs->part_count) + " entries";
    for (TSK_PNUM_T i = 0; i < vs->part_count; ++i) {
        const TSK_VS_PART_INFO* p = t.tsk_vs_part_get(vs, i);
        if (!p) continue;
        const int64_t from = static_cast<int64_t>(vs->offset + p->start * vs->block_size);
        const int64_t length = static_cast<int64_t>(p->len * vs->block_size);
        if (from < 0 || length <= 0 || from + length > volumeBytes) continue;
        if ((p->flags & TSK_VS_PART_FLAG_META) && tableRanges && p->slot_num < 0)
            tableRanges->push_back({from, length});  // the table's own sectors, not an entry of it
        if ((p->flags & TSK_VS_PART_FLAG_ALLOC) == 0 || (p->flags & TSK_VS_PART_FLAG_META)) continue;
        // A GPT's entries and a DOS table's primary ones by their slot; a DOS logical
        // partition by the extended table that holds it.
        const int number = p->table_num <= 0 ? p->slot_num + 1 : 4 + p->table_num;
        each("partition " + std::to_string(number) + " (" + SizeText(length) + " at byte " + std::to_string(from) + ")",
             from, length);
    }
    t.tsk_vs_close(vs);
}

}  // namespace

bool UsedSpaceAvailable(std::string* why) {
    std::string w;
    const bool ok = LoadLibrary<TskApi>(kTskLibrary, w) != nullptr;
    if (why) *why = ok ? std::string() : "the Sleuth Kit's library could not be loaded: " + w;
    return ok;
}

vs::SysError FindUsedSpace(const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes,
                           const std::string& name, bool mounted, UsedSpace& out) {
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

    TSK_IMG_INFO* img = OpenImage(*t, read, sectorBytes, volumeBytes, why);
    if (!img) return whole("the file systems could not be opened for reading (" + why + "); copied whole");
    std::vector<ByteRange> free;
    Reader reader(*t, img);
    std::string table;
    EachArea(*t, img, volumeBytes, name, table, [&](const std::string& where, int64_t from, int64_t length) {
        if (!table.empty() && out.areas.empty()) out.areas.push_back(table + "; tables and gaps are copied whole");
        reader.Area(where, from, length, free, out.areas);
    });
    if (!table.empty() && out.areas.empty()) out.areas.push_back(table + "; tables and gaps are copied whole");
    const vs::SysError readError = ReadError(img);
    t->tsk_img_close(img);
    std::sort(free.begin(), free.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    out.held = Complement(free, volumeBytes);
    out.heldBytes = RangesBytes(out.held);
    for (const ByteRange& f : free) {
        if (!out.free.empty() && f.offset <= out.free.back().offset + out.free.back().length)
            out.free.back().length = std::max(out.free.back().length, f.offset + f.length - out.free.back().offset);
        else
            out.free.push_back(f);
    }
    if (readError) out.areas.push_back("a read failed while the structures were read: " + readError.message);
    out.readFailed = static_cast<bool>(readError);
    out.failure = readError.message;
    return {};
}

vs::SysError NameDamage(const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes, const std::string& name,
                        const std::vector<ByteRange>& bad, const std::vector<ByteRange>& unread, Damage& out) {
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
    TSK_IMG_INFO* img = OpenImage(*t, around, sectorBytes, volumeBytes, why);
    if (!img) return vs::Condition(vs::SysError::Cause::Other, name + " could not be opened for reading: " + why);
    Reader reader(*t, img);
    std::string table;
    std::vector<ByteRange> areas;
    std::vector<ByteRange> tables;
    EachArea(
        *t, img, volumeBytes, name, table,
        [&](const std::string& where, int64_t from, int64_t length) {
            reader.Damage(table.empty() ? std::string() : where, from, length, bad, out);
            areas.push_back({from, length});
        },
        &tables);
    const vs::SysError readError = ReadError(img);
    t->tsk_img_close(img);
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

vs::SysError FindUsedSpace(const VolumeRead&, unsigned, int64_t, const std::string&, bool, UsedSpace& out) {
    out = {};
    std::string why;
    UsedSpaceAvailable(&why);
    return vs::Condition(vs::SysError::Cause::Other, why);
}

vs::SysError NameDamage(const VolumeRead&, unsigned, int64_t, const std::string&, const std::vector<ByteRange>&,
                        const std::vector<ByteRange>&, Damage& out) {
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
                           UsedSpace& out) {
    return FindUsedSpace(HandleReader(h, name), std::max(h.SectorSize(), 512u), volumeBytes, name, mounted, out);
}

vs::SysError NameDamageIn(const std::string& path, int64_t volumeBytes, const std::vector<ByteRange>& bad,
                          const std::vector<ByteRange>& unread, Damage& out) {
    out = {};
    vs::Handle h;
    if (vs::SysError e = vs::OpenVolumeForRead(path, h)) return e;
    return NameDamage(HandleReader(h, path), std::max(h.SectorSize(), 512u), volumeBytes, path, bad, unread, out);
}

std::string HeldRecordName(const std::string& image) { return image + ".used"; }

std::string FormatHeldRecord(const HeldRecord& r) {
    std::string s = "sectorwise-held 1\nlength " + std::to_string(r.length) + "\nxxh128 " + r.xxh128 + "\n";
    for (const ByteRange& h : r.held) s += std::to_string(h.offset) + " " + std::to_string(h.length) + "\n";
    return s;
}

bool ParseHeldRecord(const std::string& text, HeldRecord& r, std::string& why) {
    r = {};
    std::istringstream in(text);
    std::string line;
    auto number = [](const std::string& s, int64_t& v) {
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && p == s.data() + s.size() && v >= 0;
    };
    if (!std::getline(in, line) || line != "sectorwise-held 1") {
        why = "it is not a record of held ranges";
        return false;
    }
    std::string key, value;
    if (!std::getline(in, line) || line.rfind("length ", 0) != 0 || !number(line.substr(7), r.length)) {
        why = "its length line is missing or not a number";
        return false;
    }
    if (!std::getline(in, line) || line.rfind("xxh128 ", 0) != 0 || line.size() != 7 + 32) {
        why = "its checksum line is missing or malformed";
        return false;
    }
    r.xxh128 = line.substr(7);
    int64_t end = 0;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        int64_t offset = 0, length = 0;
        if (space == std::string::npos || !number(line.substr(0, space), offset) ||
            !number(line.substr(space + 1), length) || length == 0 || offset < end || length > r.length - offset) {
            why = "its range \"" + line + "\" is malformed, out of order or beyond the image's length";
            return false;
        }
        r.held.push_back({offset, length});
        end = offset + length;
    }
    return true;
}

}  // namespace sw
