// The vector search's kernel, written once over the vector width V: a
// struct of the few vector operations it needs at V::WIDTH bytes, and
// `holding`, which tells for each of V::MASKS_AT_ONCE masks whether it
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

// The candidate bits of the 64 positions from p, V::WIDTH at a time, and
// the line starts among them in *starts. Two forms: only the matches
// right after a line end; or, with STARTS_APART, every place where P's
// first and last bytes match, for the rare group where a long line's cut
// may fall.
template <typename V, const line_prefix &P, bool STARTS_APART>
[[gnu::always_inline]] inline uint64_t group_bits(const char *p, uint64_t *starts)
{
	constexpr size_t LAST = P.len - 1;
	constexpr char FIRST_BYTE = P.text[0], LAST_BYTE = P.text[LAST];
	constexpr char FIRST_FOLD = P.fold(0), LAST_FOLD = P.fold(LAST);
	const typename V::reg line_end = V::splat('\n');
	const typename V::reg first = V::splat(FIRST_BYTE), last = V::splat(LAST_BYTE);
	uint64_t mask = 0, start_bits = 0;
	for (size_t i = 0; i < 64; i += V::WIDTH) {
		const char *q = p + i;
		const typename V::cmp start = V::eq(V::load(q - 1), line_end);
		typename V::reg a = V::load(q), b = V::load(q + LAST);
		if constexpr (FIRST_FOLD != 0)
			a = V::either(a, V::splat(FIRST_FOLD));
		if constexpr (LAST_FOLD != 0)
			b = V::either(b, V::splat(LAST_FOLD));
		const typename V::cmp firsts = STARTS_APART ? V::eq(a, first) : V::eq_where(start, a, first);
		mask |= V::bits(V::eq_where(firsts, b, last)) << i;
		start_bits |= V::bits(start) << i;
	}
	*starts = start_bits;
	return mask;
}

// The groups of a chunk: as many whole groups of 64 positions as the
// chunk and limit hold, *whole_count of them. Each mask goes to its own
// slot, and the summary is taken from the slots afterwards: no step waits
// on another. *cut is counted from the end of the last group.
//
// Most chunks have no cut of a long line: a cut falls only where no line
// has started for PIECE_MAX positions, which hold at least
// GROUPS_BEFORE_A_CUT whole groups without a line start. So the chunk is
// first searched as if it had none, keeping the line starts of each
// group; if those show that a cut may fall after all, the cuts are
// followed through them, and the groups where one falls are searched
// again (follow_cuts).
//
// About the compiler: the kernel is compiled once for each width, in a
// file of its own for AVX2 (scan_avx2.cpp, built with -mavx2) and for
// AVX-512 (scan_avx512.cpp), as functions that take or give such vectors
// must all be compiled for them: clang refuses anything else, and g++
// would pass them otherwise. Every name here is local to the file that
// includes it, so that no function compiled for those instructions is
// shared with the rest of the program. The cut is kept in a local, as the
// masks written could alias it and it would be loaded anew at every step.
// Only g++ is asked to unroll the loop: clang does it unasked.
constexpr size_t GROUPS_BEFORE_A_CUT = (PIECE_MAX - 63) / 64;
static_assert(GROUPS_BEFORE_A_CUT >= 1 && GROUPS_BEFORE_A_CUT < CHUNK_GROUPS);

// One bit for each of the first count masks: whether it holds any. Those
// past count, up to a multiple of V::MASKS_AT_ONCE, are cleared first: a
// chunk's slots hold them.
template <typename V>
[[gnu::always_inline]] inline uint64_t summary(uint64_t *masks, size_t count)
{
	static_assert(CHUNK_GROUPS % V::MASKS_AT_ONCE == 0);
	for (size_t g = count; g % V::MASKS_AT_ONCE != 0; g++)
		masks[g] = 0;
	uint64_t bits = 0;
	for (size_t g = 0; g < count; g += V::MASKS_AT_ONCE)
		bits |= V::holding(masks + g) << g;
	return bits;
}

// The highest bit set in x, which is not 0.
inline size_t top_bit(uint64_t x) { return 63 - static_cast<size_t>(__builtin_clzll(x)); }

// Where the next cut stands after the last line start in group g, which
// has one, from the chunk's start.
inline size_t cut_after_group(const uint64_t *starts, size_t g) { return g * 64 + top_bit(starts[g]) + PIECE_MAX; }

// The next cut, counted from the end of the whole groups: after the last
// line start in the groups of `later`, or at `next` where they have none.
inline size_t cut_past(const uint64_t *starts, uint64_t later, size_t next, size_t whole)
{
	return (later != 0 ? cut_after_group(starts, top_bit(later)) : next) - whole * 64;
}

// Whether no cut falls in the whole groups, given their line starts, the
// bit of each group that has any, and the next cut at `cut`, exactly. It
// may say no where none falls after all: then the cuts are only followed.
inline bool no_cut_falls(const uint64_t *starts, uint64_t start_groups, size_t whole, size_t cut)
{
	if (start_groups == 0)
		return cut >= whole * 64;
	const size_t first = static_cast<size_t>(__builtin_ctzll(start_groups));
	const size_t last = top_bit(start_groups);
	// A line must start before the cut, and the groups after the last line
	// start must end before the next cut.
	const size_t first_start = first * 64 + static_cast<size_t>(__builtin_ctzll(starts[first]));
	if (first_start > cut || whole - 1 - last >= GROUPS_BEFORE_A_CUT)
		return false;
	// No run of GROUPS_BEFORE_A_CUT groups without a line start between.
	const uint64_t between = ~start_groups & ((uint64_t{1} << last) - 1) & ~((uint64_t{2} << first) - 1);
	uint64_t run = between;
	for (size_t k = 1; k < GROUPS_BEFORE_A_CUT; k++)
		run &= between >> k;
	return run == 0;
}

// The groups from g on, as bits of start_groups' kind (g at most 64).
inline uint64_t groups_from(size_t g) { return g < 64 ? ~uint64_t{0} << g : 0; }

// Puts the cuts into the masks of the groups, which were searched as if
// none fell, given their line starts and the bit of each group that has
// any. `next` is where the next cut stands, exactly; the walk goes from
// one cut to the next, and a line start before a cut voids it and sets
// the next one PIECE_MAX after the last of them. Only the group where a
// cut falls is searched again.
template <typename V, const line_prefix &P>
[[gnu::always_inline]] inline void follow_cuts(const char *from, size_t whole, const uint64_t *starts,
                                               uint64_t start_groups, uint64_t *masks, size_t *cut)
{
	size_t next = *cut;
	size_t g = 0;	// the groups before g are done
	while (next < whole * 64) {
		const size_t at_group = next / 64;
		const uint64_t before = start_groups & groups_from(g) & ~groups_from(at_group);
		if (before != 0) {
			const size_t last = top_bit(before);
			next = cut_after_group(starts, last);
			g = last + 1;
			continue;
		}
		// The cut falls in this group, unless a line starts there first.
		const size_t at = at_group * 64;
		uint64_t group_starts;
		const uint64_t matches = group_bits<V, P, true>(from + at, &group_starts);
		const uint64_t bit = (uint64_t{1} << (next - at)) & ~group_starts & (group_starts - 1);
		masks[at_group] = matches & (group_starts | bit);
		next = group_starts != 0 ? cut_after_group(starts, at_group) : next + PIECE_MAX;
		g = at_group + 1;
	}
	*cut = cut_past(starts, start_groups & groups_from(g), next, whole);
}

template <typename V, const line_prefix &P>
[[gnu::always_inline]] inline uint64_t whole_groups(const char *from, const char *limit, uint64_t *masks,
                                                   size_t *cut, size_t *whole_count)
{
	size_t whole = static_cast<size_t>(limit - from) / 64;
	if (whole > CHUNK_GROUPS)
		whole = CHUNK_GROUPS;
	*whole_count = whole;
	uint64_t starts[CHUNK_GROUPS];
#if !defined(__clang__)
#pragma GCC unroll 4
#endif
	for (size_t g = 0; g < whole; g++)
		masks[g] = group_bits<V, P, false>(from + g * 64, &starts[g]);
	const uint64_t start_groups = summary<V>(starts, whole);
	if (!no_cut_falls(starts, start_groups, whole, *cut)) [[unlikely]]
		follow_cuts<V, P>(from, whole, starts, start_groups, masks, cut);
	else
		*cut = cut_past(starts, start_groups, *cut, whole);
	return summary<V>(masks, whole);
}

} // namespace
