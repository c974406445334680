// The vector search's kernel, written once over the vector width V: a
// struct of the few vector operations it needs at V::WIDTH bytes, and
// `summary`, which tells for each of the first count masks whether it
// holds any. A compare gives a V::cmp, one flag for each byte: a vector
// of them with SSE2 and AVX2, a mask register with AVX-512, where
// eq_where (the flags that are set and whose bytes are equal) is one
// instruction. Included by scan.cpp, for SSE2, by scan_avx2.cpp, for AVX2,
// and by scan_avx512.cpp; nothing else includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "listing/format.h"
#include "listing/scan.h"

// The kernel compiled for AVX2, in scan_avx2.cpp: whole_groups below.
template <const line_prefix &P>
uint64_t avx2_whole_groups(const char *from, const char *limit, uint64_t *masks, size_t *cut, size_t *whole);
// The same for AVX-512 (F and BW), in scan_avx512.cpp.
template <const line_prefix &P>
uint64_t avx512_whole_groups(const char *from, const char *limit, uint64_t *masks, size_t *cut, size_t *whole);

namespace {

// The candidate bits of the 64 positions from p, V::WIDTH at a time. Two
// forms: with STARTS_APART, where P's first and last bytes match, with
// the line starts in *starts, for the rare group where a long line's cut
// may fall; else only the matches right after a line end, with *starts
// not 0 when a line starts in the group at all.
template <typename V, const line_prefix &P, bool STARTS_APART>
[[gnu::always_inline]] inline uint64_t group_bits(const char *p, uint64_t *starts)
{
	constexpr size_t LAST = P.len - 1;
	constexpr char FIRST_BYTE = P.text[0], LAST_BYTE = P.text[LAST];
	constexpr char FIRST_FOLD = P.fold(0), LAST_FOLD = P.fold(LAST);
	const typename V::reg line_end = V::splat('\n');
	const typename V::reg first = V::splat(FIRST_BYTE), last = V::splat(LAST_BYTE);
	uint64_t mask = 0, start_bits = 0;
	typename V::cmp any_start = V::none();
	for (size_t i = 0; i < 64; i += V::WIDTH) {
		const char *q = p + i;
		const typename V::cmp start = V::eq(V::load(q - 1), line_end);
		typename V::reg a = V::load(q), b = V::load(q + LAST);
		if constexpr (FIRST_FOLD != 0)
			a = V::either(a, V::splat(FIRST_FOLD));
		if constexpr (LAST_FOLD != 0)
			b = V::either(b, V::splat(LAST_FOLD));
		if constexpr (STARTS_APART) {
			mask |= V::bits(V::eq_where(V::eq(a, first), b, last)) << i;
			start_bits |= V::bits(start) << i;
		} else {
			mask |= V::bits(V::eq_where(V::eq_where(start, a, first), b, last)) << i;
			any_start = V::any_of(any_start, start);
		}
	}
	if constexpr (STARTS_APART)
		*starts = start_bits;
	else
		*starts = V::any(any_start);
	return mask;
}

// Candidate masks for 64 positions a step with no branch, as many whole
// groups as the chunk and limit hold, with their summary; *whole_count
// tells how many, and *cut is counted from the end of the last. Each mask goes to its own slot, and the
// summary is taken from the slots afterwards: no step waits on another.
//
// The cuts of long lines are followed lazily. `bound` is where the next
// cut stands at the earliest: exactly, or, once a group has line starts,
// PIECE_MAX after that group's start (`rough`), which is not more than
// PIECE_MAX after its last line start, the true place. Only a group that
// reaches the bound is looked at closely; in a listing of short lines
// none does.
//
// About the compiler: the kernel is compiled once for each width, in a
// file of its own for AVX2 (scan_avx2.cpp, built with -mavx2) and for
// AVX-512 (scan_avx512.cpp), as functions that take or give such vectors
// must all be compiled for them:
// clang refuses anything else, and g++ would pass them otherwise. Every
// name here is local to the file that includes it, so that no function
// compiled for AVX2 is shared with the rest of the program. The cut is
// kept in a local, as the masks written could alias it and it would be
// loaded anew at every step. The choices between branches are made with
// masks, which the compiler cannot turn back into branches. Clang cannot
// unroll the loop with its rare branch in it, and says so: only g++ is
// asked to.
template <typename V, const line_prefix &P>
[[gnu::always_inline]] inline uint64_t whole_groups(const char *from, const char *limit, uint64_t *masks,
                                                   size_t *cut, size_t *whole_count)
{
	size_t whole = static_cast<size_t>(limit - from) / 64;
	if (whole > CHUNK_GROUPS)
		whole = CHUNK_GROUPS;
	size_t bound = *cut;
	bool rough = false;
	// The exact place of the next cut, from the rough bound: the last line
	// start of the group that set it, and PIECE_MAX further.
	auto exact = [&]() __attribute__((always_inline)) {
		if (!rough)
			return bound;
		size_t group = bound - PIECE_MAX;
		uint64_t starts;
		(void)group_bits<V, P, true>(from + group, &starts);
		return group + 63 - static_cast<size_t>(__builtin_clzll(starts)) + PIECE_MAX;
	};
#if !defined(__clang__)
#pragma GCC unroll 4
#endif
	for (size_t g = 0; g < whole; g++) {
		const size_t at = g * 64;
		if (__builtin_expect(bound < at + 64, 0)) {
			// A cut may fall here, before the group's first line start.
			size_t next = exact();
			uint64_t starts;
			uint64_t mask = group_bits<V, P, true>(from + at, &starts);
			uint64_t bit = 0;
			if (next < at + 64) {
				bit = (uint64_t{1} << (next - at)) & ~starts & (starts - 1);
				next += PIECE_MAX;
			}
			masks[g] = mask & (starts | bit);
			rough = starts != 0;
			bound = rough ? at + PIECE_MAX : next;
			continue;
		}
		uint64_t any;
		masks[g] = group_bits<V, P, false>(from + at, &any);
		const size_t keep = size_t{0} - size_t{any == 0};
		bound = (bound & keep) | ((at + PIECE_MAX) & ~keep);
		rough = rough || any != 0;
	}
	*cut = exact() - whole * 64;
	*whole_count = whole;
	return V::summary(masks, whole);
}

} // namespace
