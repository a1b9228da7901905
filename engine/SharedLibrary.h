// System libraries opened when first needed rather than when the program starts. Most
// runs need none of the codecs, SHA-256 or udisks2: loading them all at start-up cost a
// cold start of the command line tens of milliseconds, more than a scan of a small volume.
//
// A library's functions are declared by its own headers; an API is a struct of pointers
// to them, typed from those declarations, filled by name:
//
//   #define SW_ZLIB_FUNCTIONS(X) X(deflate) X(deflateEnd)
//   SW_DECLARE_LIBRARY(ZlibApi, SW_ZLIB_FUNCTIONS)
//   const ZlibApi* z = LoadLibrary<ZlibApi>("libz.so.1", why);   // nullptr: why says
//   z->deflate(&stream, Z_FINISH);
//
// The Windows builds link the codecs statically instead (SW_LINKED_LIBRARIES): the same
// structs are filled with the linked functions' addresses, so the code that calls through
// them is one for both systems, and LoadLibrary always succeeds.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace sw {

#define SW_LIBRARY_SLOT(f) decltype(&::f) f;
#define SW_LIBRARY_NAME(f) #f,

#ifdef SW_LINKED_LIBRARIES

#define SW_LIBRARY_ADDRESS(f) &::f,
#define SW_DECLARE_LIBRARY(Api, FUNCTIONS)                          \
    struct Api {                                                    \
        FUNCTIONS(SW_LIBRARY_SLOT)                                  \
        static const Api* Linked() {                                \
            static constexpr Api api{FUNCTIONS(SW_LIBRARY_ADDRESS)}; \
            return &api;                                            \
        }                                                           \
    };

template <class Api>
const Api* LoadLibrary(const char*, std::string& why) {
    why.clear();
    return Api::Linked();
}

#else

#define SW_DECLARE_LIBRARY(Api, FUNCTIONS)                                     \
    struct Api {                                                               \
        FUNCTIONS(SW_LIBRARY_SLOT)                                             \
        static constexpr const char* kNames[] = {FUNCTIONS(SW_LIBRARY_NAME)}; \
    };

// Opens `soname` (once per process; later calls return what the first found) and looks
// up every name in `names`, storing each address in `slots`. False, with the loader's
// message in `why`, when the library or one of the names is missing.
bool LoadLibrarySymbols(const char* soname, const char* const* names, void** slots, size_t count,
                        std::string& why);

template <class Api>
const Api* LoadLibrary(const char* soname, std::string& why) {
    constexpr size_t count = sizeof(Api::kNames) / sizeof(Api::kNames[0]);
    static_assert(sizeof(Api) == count * sizeof(void*), "an API holds function pointers only");
    static Api api;
    // Once loaded, the functions are handed out without the loader's lock: the codecs and
    // udisks2 ask for them at every step.
    static std::atomic<bool> loaded{false};
    if (loaded.load(std::memory_order_acquire)) return &api;
    void** slots = reinterpret_cast<void**>(&api);
    if (!LoadLibrarySymbols(soname, Api::kNames, slots, count, why)) return nullptr;
    loaded.store(true, std::memory_order_release);
    return &api;
}

#endif

// The functions of a library a LoadLibrary call already loaded: for the calls after the
// one that checked, and reported, whether it loads.
template <class Api>
const Api& LoadedLibrary(const char* soname) {
    std::string why;
    return *LoadLibrary<Api>(soname, why);
}

}  // namespace sw
