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
// SCAN_PIECE_MAX after the last line start, or after the cut. A cut falls
// in a group only in a line of more than 511 bytes, once in 8 groups at
// most: that branch is rare, the line starts take none.
inline uint64_t cut_bits(uint64_t line_starts, size_t count, size_t *cut)
{
	size_t at = *cut;
	uint64_t bit = 0;
	if (__builtin_expect(at < count, 0)) {
		// It counts only before the first line start.
		bit = (uint64_t{1} << at) & ~line_starts & (line_starts - 1);
		at += SCAN_PIECE_MAX;
	}
	// A mask, not a condition, which the compiler could make a branch.
	const size_t last = 63 - static_cast<size_t>(__builtin_clzll(line_starts | 1));
	const size_t any = size_t{0} - size_t{line_starts != 0};
	at = ((last + SCAN_PIECE_MAX) & any) | (at & ~any);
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

// Candidate bits for the count positions from p, at most 64, hopping
// from one first byte to the next.
template <size_t LEN>
uint64_t plain_mask(const char *p, size_t count, const char *prefix, size_t *cut)
{
	uint64_t mask = 0;
	const char *stop = p + count;
	for (const char *q = p; q < stop; q++) {
		q = static_cast<const char *>(memchr(q, prefix[0], static_cast<size_t>(stop - q)));
		if (q == nullptr)
			break;
		if (q[LEN - 1] == prefix[LEN - 1])
			mask |= uint64_t{1} << (q - p);
	}
	uint64_t starts = plain_line_starts(p, count);
	return mask & (starts | cut_bits(starts, count, cut));
}

// One bit for each of the first count masks: whether it holds anything.
inline uint64_t summary_plain(uint64_t *masks, size_t count)
{
	uint64_t summary = 0;
	for (size_t g = 0; g < count; g++)
		summary |= uint64_t{masks[g] != 0} << g;
	return summary;
}

// The masks of the groups from `from` up to limit, at most a chunk;
// every position before limit can hold the whole prefix.
template <size_t LEN>
uint64_t plain_candidates(const char *from, const char *limit, const char *prefix, uint64_t *masks,
                          const char **reached, size_t *cut)
{
	size_t left = static_cast<size_t>(limit - from);
	size_t groups = left < CHUNK_GROUPS * 64 ? (left + 63) / 64 : CHUNK_GROUPS;
	for (size_t g = 0; g < groups; g++) {
		size_t count = left - g * 64 < 64 ? left - g * 64 : 64;
		masks[g] = plain_mask<LEN>(from + g * 64, count, prefix, cut);
	}
	*reached = from + (groups * 64 < left ? groups * 64 : left);
	return summary_plain(masks, groups);
}

#if HAVE_X86_VECTORS

// Candidate bits of 64 positions, 16 at a time: SSE2 is part of every
// x86-64. The fast form keeps only the candidates right after a line end,
// and tells whether a line starts in the group at all; the full form gives
// the candidates and the line starts apart, for the rare group where a
// long line's cut may fall.
template <size_t LEN>
inline uint64_t fast64_sse2(const char *p, char first_byte, char last_byte, bool *any_start)
{
	const __m128i first = _mm_set1_epi8(first_byte);
	const __m128i last = _mm_set1_epi8(last_byte);
	const __m128i line_end = _mm_set1_epi8('\n');
	uint64_t mask = 0;
	__m128i starts = _mm_setzero_si128();
	for (int i = 0; i < 64; i += 16) {
		const char *q = p + i;
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
		__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + LEN - 1));
		__m128i start = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q - 1)), line_end);
		__m128i both = _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
		mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(both, start))))
		        << i;
		starts = _mm_or_si128(starts, start);
	}
	*any_start = _mm_movemask_epi8(starts) != 0;
	return mask;
}

template <size_t LEN>
inline uint64_t full64_sse2(const char *p, char first_byte, char last_byte, uint64_t *line_starts)
{
	const __m128i first = _mm_set1_epi8(first_byte);
	const __m128i last = _mm_set1_epi8(last_byte);
	const __m128i line_end = _mm_set1_epi8('\n');
	uint64_t mask = 0, starts = 0;
	for (int i = 0; i < 64; i += 16) {
		const char *q = p + i;
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
		__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + LEN - 1));
		__m128i start = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q - 1)), line_end);
		__m128i both = _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
		mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(both))) << i;
		starts |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(start))) << i;
	}
	*line_starts = starts;
	return mask;
}

// The same, 32 at a time, on processors that have AVX2.
template <size_t LEN>
__attribute__((target("avx2"))) inline uint64_t fast64_avx2(const char *p, char first_byte, char last_byte,
                                                            bool *any_start)
{
	const __m256i first = _mm256_set1_epi8(first_byte);
	const __m256i last = _mm256_set1_epi8(last_byte);
	const __m256i line_end = _mm256_set1_epi8('\n');
	uint64_t mask = 0;
	__m256i starts = _mm256_setzero_si256();
	for (int i = 0; i < 64; i += 32) {
		const char *q = p + i;
		__m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
		__m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + LEN - 1));
		__m256i start =
			_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q - 1)), line_end);
		__m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
		mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(both, start))))
		        << i;
		starts = _mm256_or_si256(starts, start);
	}
	*any_start = !_mm256_testz_si256(starts, starts);
	return mask;
}

template <size_t LEN>
__attribute__((target("avx2"))) inline uint64_t full64_avx2(const char *p, char first_byte, char last_byte,
                                                            uint64_t *line_starts)
{
	const __m256i first = _mm256_set1_epi8(first_byte);
	const __m256i last = _mm256_set1_epi8(last_byte);
	const __m256i line_end = _mm256_set1_epi8('\n');
	uint64_t mask = 0, starts = 0;
	for (int i = 0; i < 64; i += 32) {
		const char *q = p + i;
		__m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
		__m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + LEN - 1));
		__m256i start =
			_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q - 1)), line_end);
		__m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
		mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(both))) << i;
		starts |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(start))) << i;
	}
	*line_starts = starts;
	return mask;
}

// The same, four masks a step. The masks past count, up to a multiple of
// four, are cleared first: a chunk's slots hold them.
static_assert(CHUNK_GROUPS % 4 == 0);
__attribute__((target("avx2"))) inline uint64_t summary_avx2(uint64_t *masks, size_t count)
{
	for (size_t g = count; g % 4 != 0; g++)
		masks[g] = 0;
	uint64_t summary = 0;
	for (size_t g = 0; g < count; g += 4) {
		__m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(masks + g));
		__m256i empty = _mm256_cmpeq_epi64(four, _mm256_setzero_si256());
		unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(empty)));
		summary |= uint64_t{~bits & 0xfu} << g;
	}
	return summary;
}

// Candidate masks for 64 positions a step with no branch, then the last
// few positions one at a time. Each mask goes to its own slot, and the
// summary is taken from the slots afterwards: no step waits on another.
// The body is inlined into each caller, so that the AVX2 one is compiled
// for AVX2 as a whole. The prefix bytes are taken into locals: the masks
// written could otherwise alias them, and they would be loaded anew at
// every step.
//
// The cuts of long lines are followed lazily. `bound` is where the next
// cut stands at the earliest: exactly, or, once a group has line starts,
// SCAN_PIECE_MAX after that group's start (`rough`), which is not more
// than SCAN_PIECE_MAX after its last line start, the true place. Only a
// group that reaches the bound is looked at closely; in a listing of
// short lines none does.
template <size_t LEN, uint64_t (*FAST64)(const char *, char, char, bool *),
          uint64_t (*FULL64)(const char *, char, char, uint64_t *), uint64_t (*SUMMARY)(uint64_t *, size_t)>
inline __attribute__((always_inline)) uint64_t vector_candidates(const char *from, const char *limit,
                                                                 const char *prefix, uint64_t *masks,
                                                                 const char **reached, size_t *cut)
{
	const char first = prefix[0], last = prefix[LEN - 1];
	size_t whole = static_cast<size_t>(limit - from) / 64;
	if (whole > CHUNK_GROUPS)
		whole = CHUNK_GROUPS;
	size_t bound = *cut;	// a local: the masks written could alias it
	bool rough = false;
	// The exact place of the next cut, from the rough bound: the last line
	// start of the group that set it, and SCAN_PIECE_MAX further.
	auto exact = [&]() {
		if (!rough)
			return bound;
		size_t group = bound - SCAN_PIECE_MAX;
		uint64_t starts;
		(void)FULL64(from + group, first, last, &starts);
		return group + 63 - static_cast<size_t>(__builtin_clzll(starts)) + SCAN_PIECE_MAX;
	};
	// Clang cannot unroll a loop with the rare branch in it, and says so.
#if !defined(__clang__)
#pragma GCC unroll 4
#endif
	for (size_t g = 0; g < whole; g++) {
		const size_t at = g * 64;
		if (__builtin_expect(bound < at + 64, 0)) {
			// A cut may fall here, before the group's first line start.
			size_t next = exact();
			uint64_t starts;
			uint64_t mask = FULL64(from + at, first, last, &starts);
			uint64_t bit = 0;
			if (next < at + 64) {
				bit = (uint64_t{1} << (next - at)) & ~starts & (starts - 1);
				next += SCAN_PIECE_MAX;
			}
			masks[g] = mask & (starts | bit);
			rough = starts != 0;
			bound = rough ? at + SCAN_PIECE_MAX : next;
			continue;
		}
		bool any;
		masks[g] = FAST64(from + at, first, last, &any);
		// Masks, not conditions, which the compiler could make branches.
		const size_t keep = size_t{0} - size_t{!any};
		bound = (bound & keep) | ((at + SCAN_PIECE_MAX) & ~keep);
		rough = rough || any;
	}
	size_t at = exact() - whole * 64;
	const char *p = from + whole * 64;
	size_t count = whole;
	*reached = p;
	if (whole < CHUNK_GROUPS && p < limit) {
		// Fewer than 64 positions are left: one more group.
		masks[count++] = plain_mask<LEN>(p, static_cast<size_t>(limit - p), prefix, &at);
		*reached = limit;
	}
	*cut = at;
	return SUMMARY(masks, count);
}

template <size_t LEN>
uint64_t candidates_sse2(const char *from, const char *limit, const char *prefix, uint64_t *masks,
                         const char **reached, size_t *cut)
{
	return vector_candidates<LEN, fast64_sse2<LEN>, full64_sse2<LEN>, summary_plain>(from, limit, prefix, masks,
	                                                                               reached, cut);
}

template <size_t LEN>
__attribute__((target("avx2"))) uint64_t candidates_avx2_all(const char *from, const char *limit,
                                                             const char *prefix, uint64_t *masks,
                                                             const char **reached, size_t *cut)
{
	return vector_candidates<LEN, fast64_avx2<LEN>, full64_avx2<LEN>, summary_avx2>(from, limit, prefix, masks,
	                                                                              reached, cut);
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

template <size_t LEN>
uint64_t find_candidates(const char *from, const char *stop, const char *end, const char *prefix,
                         uint64_t *masks, const char **reached, size_t *cut)
{
	static_assert(LEN > 1);
	const char *limit = end - from >= static_cast<ptrdiff_t>(LEN) ? end - (LEN - 1) : from;
	if (limit > stop)
		limit = stop;
	if (limit <= from) {
		*reached = stop;	// no prefix fits in what is left
		return 0;
	}
	uint64_t summary;
#if HAVE_X86_VECTORS
	if (scan_level == SCAN_AVX2)
		summary = candidates_avx2_all<LEN>(from, limit, prefix, masks, reached, cut);
	else if (scan_level == SCAN_SSE2)
		summary = candidates_sse2<LEN>(from, limit, prefix, masks, reached, cut);
	else
#endif
		summary = plain_candidates<LEN>(from, limit, prefix, masks, reached, cut);
	if (*reached == limit)
		*reached = stop;
	return summary;
}

template uint64_t find_candidates<8>(const char *, const char *, const char *, const char *, uint64_t *,
                                     const char **, size_t *);
template uint64_t find_candidates<19>(const char *, const char *, const char *, const char *, uint64_t *,
                                      const char **, size_t *);
