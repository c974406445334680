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

// Candidates must match three bytes of the prefix: the first, the last and
// the third. The third tells "minor=0x" from "major=0x", which record lines
// often carry too and which the first and last alone would let through.
constexpr size_t MIDDLE = 2;

// Candidate bits for the count positions from p, at most 64, hopping
// from one first byte to the next.
template <size_t LEN>
uint64_t plain_mask(const char *p, size_t count, const char *prefix)
{
	uint64_t mask = 0;
	const char *stop = p + count;
	for (const char *q = p; q < stop; q++) {
		q = static_cast<const char *>(memchr(q, prefix[0], static_cast<size_t>(stop - q)));
		if (q == nullptr)
			break;
		if (q[MIDDLE] == prefix[MIDDLE] && q[LEN - 1] == prefix[LEN - 1])
			mask |= uint64_t{1} << (q - p);
	}
	return mask;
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
                          const char **reached)
{
	size_t left = static_cast<size_t>(limit - from);
	size_t groups = left < CHUNK_GROUPS * 64 ? (left + 63) / 64 : CHUNK_GROUPS;
	for (size_t g = 0; g < groups; g++) {
		size_t count = left - g * 64 < 64 ? left - g * 64 : 64;
		masks[g] = plain_mask<LEN>(from + g * 64, count, prefix);
	}
	*reached = from + (groups * 64 < left ? groups * 64 : left);
	return summary_plain(masks, groups);
}

#if HAVE_X86_VECTORS

// Candidate bits of 64 positions, 16 at a time: SSE2 is part of every x86-64.
template <size_t LEN>
inline uint64_t mask64_sse2(const char *p, char first_byte, char middle_byte, char last_byte)
{
	const __m128i first = _mm_set1_epi8(first_byte);
	const __m128i middle = _mm_set1_epi8(middle_byte);
	const __m128i last = _mm_set1_epi8(last_byte);
	uint64_t mask = 0;
	for (int i = 0; i < 64; i += 16) {
		const char *q = p + i;
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
		__m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + MIDDLE));
		__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + LEN - 1));
		__m128i both = _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
		mask |= static_cast<uint64_t>(static_cast<unsigned>(
				_mm_movemask_epi8(_mm_and_si128(both, _mm_cmpeq_epi8(m, middle)))))
		        << i;
	}
	return mask;
}

// The same, 32 at a time, on processors that have AVX2.
template <size_t LEN>
__attribute__((target("avx2"))) inline uint64_t mask64_avx2(const char *p, char first_byte,
                                                            char middle_byte, char last_byte)
{
	const __m256i first = _mm256_set1_epi8(first_byte);
	const __m256i middle = _mm256_set1_epi8(middle_byte);
	const __m256i last = _mm256_set1_epi8(last_byte);
	uint64_t mask = 0;
	for (int i = 0; i < 64; i += 32) {
		const char *q = p + i;
		__m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
		__m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + MIDDLE));
		__m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + LEN - 1));
		__m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
		mask |= static_cast<uint64_t>(static_cast<uint32_t>(
				_mm256_movemask_epi8(_mm256_and_si256(both, _mm256_cmpeq_epi8(m, middle)))))
		        << i;
	}
	return mask;
}

// The same, four masks a step.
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
template <size_t LEN, uint64_t (*MASK64)(const char *, char, char, char),
          uint64_t (*SUMMARY)(uint64_t *, size_t)>
inline __attribute__((always_inline)) uint64_t vector_candidates(const char *from, const char *limit,
                                                                 const char *prefix, uint64_t *masks,
                                                                 const char **reached)
{
	const char first = prefix[0], middle = prefix[MIDDLE], last = prefix[LEN - 1];
	size_t whole = static_cast<size_t>(limit - from) / 64;
	if (whole > CHUNK_GROUPS)
		whole = CHUNK_GROUPS;
#pragma GCC unroll 4
	for (size_t g = 0; g < whole; g++)
		masks[g] = MASK64(from + g * 64, first, middle, last);
	const char *p = from + whole * 64;
	size_t count = whole;
	*reached = p;
	if (whole < CHUNK_GROUPS && p < limit) {
		// Fewer than 64 positions are left: one more group.
		masks[count++] = plain_mask<LEN>(p, static_cast<size_t>(limit - p), prefix);
		*reached = limit;
	}
	return SUMMARY(masks, count);
}

template <size_t LEN>
uint64_t candidates_sse2(const char *from, const char *limit, const char *prefix, uint64_t *masks,
                         const char **reached)
{
	return vector_candidates<LEN, mask64_sse2<LEN>, summary_plain>(from, limit, prefix, masks, reached);
}

template <size_t LEN>
__attribute__((target("avx2"))) uint64_t candidates_avx2_all(const char *from, const char *limit,
                                                             const char *prefix, uint64_t *masks,
                                                             const char **reached)
{
	return vector_candidates<LEN, mask64_avx2<LEN>, summary_avx2>(from, limit, prefix, masks, reached);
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
                         uint64_t *masks, const char **reached)
{
	static_assert(LEN > MIDDLE);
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
		summary = candidates_avx2_all<LEN>(from, limit, prefix, masks, reached);
	else if (scan_level == SCAN_SSE2)
		summary = candidates_sse2<LEN>(from, limit, prefix, masks, reached);
	else
#endif
		summary = plain_candidates<LEN>(from, limit, prefix, masks, reached);
	if (*reached == limit)
		*reached = stop;
	return summary;
}

template uint64_t find_candidates<8>(const char *, const char *, const char *, const char *, uint64_t *,
                                     const char **);
template uint64_t find_candidates<19>(const char *, const char *, const char *, const char *, uint64_t *,
                                      const char **);
