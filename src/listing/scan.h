// Finding where a fixed prefix may stand at the start of a piece, fast.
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

// A piece of a line holds at most this many bytes: a piece starts after a
// line end, and in a long line every SCAN_PIECE_MAX bytes after its start.
constexpr size_t SCAN_PIECE_MAX = 511;

// Marks the positions p in [from, stop), p + LEN <= end, where a piece
// starts and the prefix's first and last bytes match; the caller
// compares the rest. A piece starts at p when p[-1] is a line end (so
// from[-1] must be readable), or at *cut bytes from `from`, and then every
// SCAN_PIECE_MAX bytes further while no line end comes: *cut is how far
// the next cut of a long line stands from `from`, at most SCAN_PIECE_MAX
// (0: `from` is one), and on return how far it stands from *reached.
//
// Looks at one chunk from `from` on: bit i of masks[g] stands for
// from + 64 * g + i, and bit g of the result tells whether masks[g] holds
// any; masks without their bit are left undefined. *reached is where the
// search stopped: stop, or sooner when the chunk was full. Where fewer
// than LEN bytes are left before end, *cut is not kept: the search has
// reached the end of the input there.
template <size_t LEN>
uint64_t find_candidates(const char *from, const char *stop, const char *end, const char *prefix,
                         uint64_t masks[CHUNK_GROUPS], const char **reached, size_t *cut);
