// XXH3 compiled for AVX2 (ChecksumsAvx2.cpp); call only where the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sw::avx2 {

void Update128(void* state, const char* data, size_t length);
void Update64(void* state, const char* data, size_t length);
uint64_t Hash64(const char* data, size_t length);

}  // namespace sw::avx2
