/*
 * Opens a shared library by name, fills the caller's slots with its functions' addresses, and
 * remembers the answer per name under one lock.
 */
#include "SharedLibrary.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace sw {

bool LoadLibrarySymbols(const char* soname, const char* const* names, void** slots, size_t count,
                        std::string& why) {
    static std::mutex mutex;
    static std::map<std::string, std::string> tried;  // soname -> why it failed ("" loaded)
    std::lock_guard<std::mutex> lock(mutex);
    // A repeated soname gets the remembered answer, failure included, and slots are left as they
    // are.
    if (auto it = tried.find(soname); it != tried.end()) {
        why = it->second;
        return why.empty();
    }
    std::string failure;
    if (void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        for (size_t i = 0; i < count && failure.empty(); ++i) {
            // Clears any older error, so the message read after a failed dlsym belongs to this
            // name.
            dlerror();
            slots[i] = dlsym(library, names[i]);
            if (!slots[i]) {
                const char* e = dlerror();
                failure = std::string(soname) + " has no " + names[i] + (e ? std::string(" (") + e + ")" : "");
            }
        }
    } else {
        const char* e = dlerror();
        failure = e ? e : std::string(soname) + " cannot be loaded";
    }
    tried[soname] = failure;
    why = failure;
    return failure.empty();
}

}  // namespace sw
