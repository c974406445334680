#include "listing/scan.h"

#include <cstdint>
#include <cstring>

// KVTSEL_NO_VECTORS builds the plain code alone, as other processors get
// it, so that it can be tested here.
#if defined(__x86_64__) && !defined(KVTSEL_NO_VECTORS)
#include <emmintrin.h>
#define HAVE_X86_VECTORS 1
#include "listing/scan_kernel.h"
#endif

namespace {

// Candidates must stand where a piece begins and match two bytes of the
// prefix, the first and the last. That a piece begins there does most of
// the sorting out: a third byte, compared too before the search knew where
// pieces begin, cost a quarter of its time and no longer pays.

// The pieces that a long line's cuts start among count positions, at
// most 64, given the line starts among them: the cut at *cut if no line
// start comes first. Moves *cut on past the count positions: to
// PIECE_MAX after the last line start, or after the cut. A cut falls in a
// group only in a line of more than PIECE_MAX bytes, once in 8 groups at
// most: that branch is rare, the line starts take none.
inline uint64_t cut_bits(uint64_t line_starts, size_t count, size_t *cut)
{
	size_t at = *cut;
	uint64_t bit = 0;
	if (__builtin_expect(at < count, 0)) {
		// It counts only before the first line start.
		bit = (uint64_t{1} << at) & ~line_starts & (line_starts - 1);
		at += PIECE_MAX;
	}
	const size_t last = 63 - static_cast<size_t>(__builtin_clzll(line_starts | 1));
	const size_t any = size_t{0} - size_t{line_starts != 0};
	at = ((last + PIECE_MAX) & any) | (at & ~any);
	*cut = at - count;
	return bit;
}

// Bit i set where p[i - 1] is a line end, for the count positions from p.
inline uint64_t plain_line_starts(const char *p, size_t count)
{
	uint64_t starts = 0;
	const char *stop = p - 1 + count;
	for (const char *q = p - 1; q < stop; q++) {
		q = static_cast<const char *>(memchr(q, '\n', static_cast<size_t>(stop - q)));
		if (q == nullptr)
			break;
		starts |= uint64_t{1} << (q + 1 - p);
	}
	return starts;
}

// Whether byte c, folded as byte i of P, matches it.
template <const line_prefix &P, size_t I>
inline bool byte_matches(char c)
{
	return (c | P.fold(I)) == P.text[I];
}

// Candidate bits for the count positions from p, at most 64, hopping
// from one first byte to the next where its case is not folded.
template <const line_prefix &P>
uint64_t plain_mask(const char *p, size_t count, size_t *cut)
{
	uint64_t mask = 0;
	const char *stop = p + count;
	for (const char *q = p; q < stop; q++) {
		if constexpr (P.fold(0) == 0) {
			q = static_cast<const char *>(memchr(q, P.text[0], static_cast<size_t>(stop - q)));
			if (q == nullptr)
				break;
		} else if (!byte_matches<P, 0>(*q)) {
			continue;
		}
		if (byte_matches<P, P.len - 1>(q[P.len - 1]))
			mask |= uint64_t{1} << (q - p);
	}
	uint64_t starts = plain_line_starts(p, count);
	return mask & (starts | cut_bits(starts, count, cut));
}

// One bit for each of the first count masks: whether it holds anything.
inline uint64_t summary_of(const uint64_t *masks, size_t count)
{
	uint64_t summary = 0;
	for (size_t g = 0; g < count; g++)
		summary |= uint64_t{masks[g] != 0} << g;
	return summary;
}

// The masks of the groups from `from` up to limit, at most a chunk;
// every position before limit can hold the whole prefix.
template <const line_prefix &P>
uint64_t plain_candidates(const char *from, const char *limit, uint64_t *masks, const char **reached,
                          size_t *cut)
{
	size_t left = static_cast<size_t>(limit - from);
	size_t groups = left < CHUNK_GROUPS * 64 ? (left + 63) / 64 : CHUNK_GROUPS;
	for (size_t g = 0; g < groups; g++) {
		size_t count = left - g * 64 < 64 ? left - g * 64 : 64;
		masks[g] = plain_mask<P>(from + g * 64, count, cut);
	}
	*reached = from + (groups * 64 < left ? groups * 64 : left);
	return summary_of(masks, groups);
}

#if HAVE_X86_VECTORS

// The vector operations of the search's kernel with SSE2, part of every
// x86-64; scan_avx2.cpp has them with AVX2.
struct sse2 {
	using reg = __m128i;
	using cmp = __m128i;
	static constexpr size_t WIDTH = 16;
	static reg load(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
	static reg splat(char c) { return _mm_set1_epi8(c); }
	static reg either(reg a, reg b) { return _mm_or_si128(a, b); }
	static cmp eq(reg a, reg b) { return _mm_cmpeq_epi8(a, b); }
	static cmp eq_where(cmp k, reg a, reg b) { return _mm_and_si128(k, _mm_cmpeq_epi8(a, b)); }
	static uint64_t bits(cmp k) { return static_cast<uint32_t>(_mm_movemask_epi8(k)); }
	static constexpr size_t MASKS_AT_ONCE = 1;
	static uint64_t holding(const uint64_t *masks) { return masks[0] != 0; }
};

// The masks of a chunk from the vector kernel's whole groups, then the
// last few positions one at a time.
template <const line_prefix &P>
uint64_t vector_candidates(const char *from, const char *limit, uint64_t *masks, const char **reached,
                           size_t *cut)
{
	size_t whole;
	uint64_t summary = scan_level == SCAN_AVX512 ? avx512_whole_groups<P>(from, limit, masks, cut, &whole)
	                   : scan_level == SCAN_AVX2 ? avx2_whole_groups<P>(from, limit, masks, cut, &whole)
	                                             : whole_groups<sse2, P>(from, limit, masks, cut, &whole);
	const char *p = from + whole * 64;
	*reached = p;
	if (whole < CHUNK_GROUPS && p < limit) {
		// Fewer than 64 positions are left: one more group.
		masks[whole] = plain_mask<P>(p, static_cast<size_t>(limit - p), cut);
		summary |= uint64_t{masks[whole] != 0} << whole;
		*reached = limit;
	}
	return summary;
}

scan_kind best_scan()
{
	__builtin_cpu_init();
	if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
		return SCAN_AVX512;
	return __builtin_cpu_supports("avx2") ? SCAN_AVX2 : SCAN_SSE2;
}

#else

scan_kind best_scan() { return SCAN_PLAIN; }

#endif

} // namespace

scan_kind scan_level = best_scan();

template <const line_prefix &P>
uint64_t find_candidates(const char *from, const char *stop, const char *end, uint64_t *masks,
                         const char **reached, size_t *cut)
{
	const char *limit = end - from >= static_cast<ptrdiff_t>(P.len) ? end - (P.len - 1) : from;
	if (limit > stop)
		limit = stop;
	if (limit <= from) {
		*reached = stop;	// no prefix fits in what is left
		return 0;
	}
	uint64_t summary;
#if HAVE_X86_VECTORS
	if (scan_level != SCAN_PLAIN)
		summary = vector_candidates<P>(from, limit, masks, reached, cut);
	else
#endif
		summary = plain_candidates<P>(from, limit, masks, reached, cut);
	if (*reached == limit)
		*reached = stop;
	return summary;
}

template uint64_t find_candidates<HEADER_END>(const char *, const char *, const char *, uint64_t *, const char **,
                                              size_t *);
template uint64_t find_candidates<RECORD_START>(const char *, const char *, const char *, uint64_t *,
                                                const char **, size_t *);
