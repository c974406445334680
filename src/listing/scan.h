// Finding a fixed prefix in a block of bytes, fast.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether the searches take AVX2; set at start from what the processor
// has. Turning it off gives the SSE2 forms, the baseline of x86-64.
extern bool scan_uses_avx2;

// The first position p in [from, stop) where the prefix stands whole,
// that is p + LEN <= end; or null. The prefix is LEN bytes long; the
// lengths in use are instantiated in scan.cpp.
template <size_t LEN>
const char *find_prefix(const char *from, const char *stop, const char *end, const char *prefix);

// The candidates of a chunk: 64 groups of 64 positions each.
constexpr size_t CHUNK_GROUPS = 64;

// Marks the positions p in [from, stop), p + LEN <= end, where the
// prefix's first, third and last bytes match; the caller compares the
// rest. Looks at one chunk from `from` on: bit i of masks[g] stands for
// from + 64 * g + i, and bit g of the result tells whether masks[g] holds
// any; masks without their bit are left undefined. *reached is where the
// search stopped: stop, or sooner when the chunk was full.
template <size_t LEN>
uint64_t find_candidates(const char *from, const char *stop, const char *end, const char *prefix,
                         uint64_t masks[CHUNK_GROUPS], const char **reached);
