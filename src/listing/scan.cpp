#include "listing/scan.h"

#include <cstdint>
#include <cstring>

// KVTSEL_NO_VECTORS builds the plain code alone, as other processors get
// it, so that it can be tested here.
#if defined(__x86_64__) && !defined(KVTSEL_NO_VECTORS)
#include <immintrin.h>
#define HAVE_X86_VECTORS 1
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

// The vector operations the search needs, at two widths: SSE2, part of
// every x86-64, and AVX2 where the processor has it. The search below is
// written once over them.
struct sse2 {
	using reg = __m128i;
	static constexpr size_t WIDTH = 16;
	static reg load(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
	static reg splat(char c) { return _mm_set1_epi8(c); }
	static reg zero() { return _mm_setzero_si128(); }
	static reg eq(reg a, reg b) { return _mm_cmpeq_epi8(a, b); }
	static reg both(reg a, reg b) { return _mm_and_si128(a, b); }
	static reg either(reg a, reg b) { return _mm_or_si128(a, b); }
	static uint64_t bits(reg a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
	static bool any(reg a) { return _mm_movemask_epi8(a) != 0; }
};

#define AVX2 __attribute__((target("avx2")))
struct avx2 {
	using reg = __m256i;
	static constexpr size_t WIDTH = 32;
	AVX2 static reg load(const char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
	AVX2 static reg splat(char c) { return _mm256_set1_epi8(c); }
	AVX2 static reg zero() { return _mm256_setzero_si256(); }
	AVX2 static reg eq(reg a, reg b) { return _mm256_cmpeq_epi8(a, b); }
	AVX2 static reg both(reg a, reg b) { return _mm256_and_si256(a, b); }
	AVX2 static reg either(reg a, reg b) { return _mm256_or_si256(a, b); }
	AVX2 static uint64_t bits(reg a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
	AVX2 static bool any(reg a) { return !_mm256_testz_si256(a, a); }
};

// g++ warns that the kernel below passes AVX2 vectors between functions
// that are not all compiled for AVX2, which would change how they are
// passed; it is all inlined into one function that is, so nothing is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// The candidate bits of the 64 positions from p, V::WIDTH at a time. Two
// forms: with STARTS_APART, where P's first and last bytes match, with
// the line starts in *starts, for the rare group where a long line's cut
// may fall; else only the matches right after a line end, with *starts
// not 0 when a line starts in the group at all.
template <typename V, const line_prefix &P, bool STARTS_APART>
[[gnu::always_inline]] inline uint64_t group_bits(const char *p, uint64_t *starts)
{
	constexpr size_t LAST = P.len - 1;
	const typename V::reg line_end = V::splat('\n');
	const typename V::reg first = V::splat(P.text[0]), last = V::splat(P.text[LAST]);
	uint64_t mask = 0, start_bits = 0;
	typename V::reg any_start = V::zero();
	for (size_t i = 0; i < 64; i += V::WIDTH) {
		const char *q = p + i;
		typename V::reg start = V::eq(V::load(q - 1), line_end);
		typename V::reg a = V::load(q), b = V::load(q + LAST);
		if constexpr (P.fold(0) != 0)
			a = V::either(a, V::splat(P.fold(0)));
		if constexpr (P.fold(LAST) != 0)
			b = V::either(b, V::splat(P.fold(LAST)));
		typename V::reg both = V::both(V::eq(a, first), V::eq(b, last));
		if constexpr (STARTS_APART) {
			mask |= V::bits(both) << i;
			start_bits |= V::bits(start) << i;
		} else {
			mask |= V::bits(V::both(both, start)) << i;
			any_start = V::either(any_start, start);
		}
	}
	if constexpr (STARTS_APART)
		*starts = start_bits;
	else
		*starts = V::any(any_start);
	return mask;
}

// Candidate masks for 64 positions a step with no branch, then the last
// few positions one at a time. Each mask goes to its own slot, and the
// summary is taken from the slots afterwards: no step waits on another.
//
// The cuts of long lines are followed lazily. `bound` is where the next
// cut stands at the earliest: exactly, or, once a group has line starts,
// PIECE_MAX after that group's start (`rough`), which is not more than
// PIECE_MAX after its last line start, the true place. Only a group that
// reaches the bound is looked at closely; in a listing of short lines
// none does.
//
// About the compiler: the body is inlined into each caller, which is
// flattened, so that the AVX2 one is compiled for AVX2 as a whole and no
// vector operation is left as a call. The cut is kept in a local, as
// the masks written could alias it and it would be loaded anew at every
// step; the same goes for the prefix, which is a constant here. The
// choices between branches are made with masks, which the compiler cannot
// turn back into branches. Clang cannot unroll the loop with its rare
// branch in it, and says so: only g++ is asked to.
template <typename V, const line_prefix &P>
[[gnu::always_inline]] inline uint64_t vector_candidates(const char *from, const char *limit, uint64_t *masks,
                                                         const char **reached, size_t *cut)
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
	size_t at = exact() - whole * 64;
	const char *p = from + whole * 64;
	size_t count = whole;
	*reached = p;
	if (whole < CHUNK_GROUPS && p < limit) {
		// Fewer than 64 positions are left: one more group.
		masks[count++] = plain_mask<P>(p, static_cast<size_t>(limit - p), &at);
		*reached = limit;
	}
	*cut = at;
	return summary_of(masks, count);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <const line_prefix &P>
[[gnu::flatten]] uint64_t sse2_candidates(const char *from, const char *limit, uint64_t *masks, const char **reached, size_t *cut)
{
	return vector_candidates<sse2, P>(from, limit, masks, reached, cut);
}

template <const line_prefix &P>
[[gnu::flatten]] AVX2 uint64_t avx2_candidates(const char *from, const char *limit, uint64_t *masks, const char **reached,
                              size_t *cut)
{
	return vector_candidates<avx2, P>(from, limit, masks, reached, cut);
}

scan_kind best_scan()
{
	__builtin_cpu_init();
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
	if (scan_level == SCAN_AVX2)
		summary = avx2_candidates<P>(from, limit, masks, reached, cut);
	else if (scan_level == SCAN_SSE2)
		summary = sse2_candidates<P>(from, limit, masks, reached, cut);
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
