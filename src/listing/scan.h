// Finding where a line prefix may stand at the start of a piece, fast.
#pragma once

#include <cstddef>
#include <cstdint>

#include "listing/format.h"

// How the search compares bytes: one at a time, 16 at a time with SSE2
// (the baseline of x86-64), 32 at a time with AVX2, or 64 at a time with
// AVX-512. Set at start to the best the processor has; tests try each one
// at or below it.
enum scan_kind { SCAN_PLAIN, SCAN_SSE2, SCAN_AVX2, SCAN_AVX512 };
constexpr int SCAN_KINDS = SCAN_AVX512 + 1;
extern scan_kind scan_level;

// The candidates of a chunk: 64 groups of 64 positions each.
constexpr size_t CHUNK_GROUPS = 64;

// Marks the positions p in [from, stop), p + P.len <= end, where a piece
// starts and P's first and last bytes match (folded as P says); the
// caller compares the rest. A piece starts at p when p[-1] is a line end
// (so from[-1] must be readable), or at *cut bytes from `from`, and then
// every PIECE_MAX bytes further while no line end comes: *cut is how far
// the next cut of a long line stands from `from`, at most PIECE_MAX (0:
// `from` is one), and on return how far it stands from *reached.
//
// Looks at one chunk from `from` on: bit i of masks[g] stands for
// from + 64 * g + i, and bit g of the result tells whether masks[g] holds
// any; masks without their bit are left undefined. *reached is where the
// search stopped: stop, or sooner when the chunk was full. Where fewer
// than P.len bytes are left before end, *cut is not kept: the search has
// reached the end of the input there.
template <const line_prefix &P>
uint64_t find_candidates(const char *from, const char *stop, const char *end, uint64_t masks[CHUNK_GROUPS],
                         const char **reached, size_t *cut);
