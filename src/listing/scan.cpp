#include "listing/scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define HAVE_X86_VECTORS 1
#endif

namespace {

template <size_t LEN>
const char *find_prefix_plain(const char *from, const char *stop, const char *end, const char *prefix)
{
	for (const char *p = from; p < stop;) {
		p = static_cast<const char *>(memchr(p, prefix[0], static_cast<size_t>(stop - p)));
		if (p == nullptr)
			return nullptr;
		if (static_cast<size_t>(end - p) >= LEN && memcmp(p, prefix, LEN) == 0)
			return p;
		p++;
	}
	return nullptr;
}

#if HAVE_X86_VECTORS

// The first candidate of the mask whose whole prefix matches, or null.
// The compare has a fixed length, so it is inlined and calls nothing.
template <size_t LEN>
inline const char *check_candidates(const char *p, uint64_t mask, const char *prefix)
{
	while (mask != 0) {
		const char *hit = p + __builtin_ctzll(mask);
		if (memcmp(hit, prefix, LEN) == 0)
			return hit;
		mask &= mask - 1;
	}
	return nullptr;
}

// Compares 16 positions at a time on the prefix's first and last byte;
// SSE2 is part of every x86-64.
template <size_t LEN>
const char *find_prefix_sse2(const char *from, const char *stop, const char *end, const char *prefix)
{
	const __m128i first = _mm_set1_epi8(prefix[0]);
	const __m128i last = _mm_set1_epi8(prefix[LEN - 1]);
	const char *p = from;
	while (p + 16 <= stop && p + 16 + LEN - 1 <= end) {
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + LEN - 1));
		unsigned mask = static_cast<unsigned>(
			_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
		if (mask != 0)
			if (const char *hit = check_candidates<LEN>(p, mask, prefix))
				return hit;
		p += 16;
	}
	return find_prefix_plain<LEN>(p, stop, end, prefix);
}

template <size_t LEN>
__attribute__((target("avx2"))) inline uint64_t candidates_avx2(const char *p, __m256i first,
                                                                 __m256i last)
{
	__m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
	__m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + LEN - 1));
	return static_cast<uint32_t>(
		_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
}

// The same, 64 positions a step, on processors that have AVX2.
template <size_t LEN>
__attribute__((target("avx2"))) const char *find_prefix_avx2(const char *from, const char *stop,
                                                              const char *end, const char *prefix)
{
	const __m256i first = _mm256_set1_epi8(prefix[0]);
	const __m256i last = _mm256_set1_epi8(prefix[LEN - 1]);
	const char *p = from;
	const char *limit = end - (LEN - 1) < stop ? end - (LEN - 1) : stop;
	while (p + 64 <= limit) {
		uint64_t mask = candidates_avx2<LEN>(p, first, last) |
		                candidates_avx2<LEN>(p + 32, first, last) << 32;
		if (mask != 0)
			if (const char *hit = check_candidates<LEN>(p, mask, prefix))
				return hit;
		p += 64;
	}
	return find_prefix_sse2<LEN>(p, stop, end, prefix);
}

template <size_t LEN>
using finder = const char *(*)(const char *, const char *, const char *, const char *);

template <size_t LEN>
finder<LEN> choose_finder()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2") ? find_prefix_avx2<LEN> : find_prefix_sse2<LEN>;
}

#endif

} // namespace

template <size_t LEN>
const char *find_prefix(const char *from, const char *stop, const char *end, const char *prefix)
{
	static_assert(LEN >= 2);
#if HAVE_X86_VECTORS
	static const finder<LEN> best = choose_finder<LEN>();
	return best(from, stop, end, prefix);
#else
	return find_prefix_plain<LEN>(from, stop, end, prefix);
#endif
}

template const char *find_prefix<8>(const char *, const char *, const char *, const char *);
template const char *find_prefix<19>(const char *, const char *, const char *, const char *);
