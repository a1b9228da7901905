// The XXH3 loops compiled for AVX2, for processors that have it: about twice the speed
// of the SSE2 code every x86-64 runs. Checksums.cpp calls these only after asking the
// processor. The state is xxHash's own, the same whichever code updates it.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "ChecksumsAvx2.h"

namespace sw::avx2 {

void Update128(void* state, const char* data, size_t length) {
    XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, length);
}

void Update64(void* state, const char* data, size_t length) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, length);
}

uint64_t Hash64(const char* data, size_t length) { return XXH3_64bits(data, length); }

}  // namespace sw::avx2
