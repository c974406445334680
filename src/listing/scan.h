// Finding where a fixed prefix may stand in a block of bytes, fast.
#pragma once

#include <cstddef>
#include <cstdint>

// How the search compares bytes: one at a time, 16 at a time with SSE2
// (the baseline of x86-64), or 32 at a time with AVX2. Set at start to the
// best the processor has; tests try each one at or below it.
enum scan_kind { SCAN_PLAIN, SCAN_SSE2, SCAN_AVX2 };
extern scan_kind scan_level;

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
