#include "listing/scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define HAVE_X86_VECTORS 1
#endif

namespace {

// Whole-prefix test for a candidate whose first and last bytes matched.
inline bool rest_matches(const char *hit, const char *prefix, size_t len)
{
	if (len == 8) {
		uint64_t a, b;
		memcpy(&a, hit, 8);
		memcpy(&b, prefix, 8);
		return a == b;
	}
	return memcmp(hit + 1, prefix + 1, len - 2) == 0;
}

const char *find_prefix_plain(const char *from, const char *stop, const char *end,
                              const char *prefix, size_t len)
{
	for (const char *p = from; p < stop;) {
		p = static_cast<const char *>(memchr(p, prefix[0], static_cast<size_t>(stop - p)));
		if (p == nullptr)
			return nullptr;
		if (static_cast<size_t>(end - p) >= len && memcmp(p, prefix, len) == 0)
			return p;
		p++;
	}
	return nullptr;
}

#if HAVE_X86_VECTORS

// The first set bit of a candidate mask whose whole prefix matches, or null.
inline const char *check_candidates(const char *p, uint64_t mask, const char *prefix, size_t len)
{
	while (mask != 0) {
		const char *hit = p + __builtin_ctzll(mask);
		if (rest_matches(hit, prefix, len))
			return hit;
		mask &= mask - 1;
	}
	return nullptr;
}

// Compares 16 positions at a time on the prefix's first and last byte;
// SSE2 is part of every x86-64.
const char *find_prefix_sse2(const char *from, const char *stop, const char *end,
                             const char *prefix, size_t len)
{
	const __m128i first = _mm_set1_epi8(prefix[0]);
	const __m128i last = _mm_set1_epi8(prefix[len - 1]);
	const char *p = from;
	while (p + 16 <= stop && p + 16 + len - 1 <= end) {
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + len - 1));
		unsigned mask = static_cast<unsigned>(
			_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
		if (const char *hit = check_candidates(p, mask, prefix, len))
			return hit;
		p += 16;
	}
	return find_prefix_plain(p, stop, end, prefix, len);
}

__attribute__((target("avx2"))) inline uint64_t candidates_avx2(const char *p, __m256i first,
                                                                 __m256i last, size_t len)
{
	__m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
	__m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + len - 1));
	return static_cast<uint32_t>(
		_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
}

// The same, 64 positions a step, on processors that have AVX2.
__attribute__((target("avx2"))) const char *find_prefix_avx2(const char *from, const char *stop,
                                                              const char *end, const char *prefix,
                                                              size_t len)
{
	const __m256i first = _mm256_set1_epi8(prefix[0]);
	const __m256i last = _mm256_set1_epi8(prefix[len - 1]);
	const char *p = from;
	while (p + 64 <= stop && p + 64 + len - 1 <= end) {
		uint64_t mask = candidates_avx2(p, first, last, len) |
		                candidates_avx2(p + 32, first, last, len) << 32;
		if (const char *hit = check_candidates(p, mask, prefix, len))
			return hit;
		p += 64;
	}
	return find_prefix_sse2(p, stop, end, prefix, len);
}

using finder = const char *(*)(const char *, const char *, const char *, const char *, size_t);

finder choose_finder()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2") ? find_prefix_avx2 : find_prefix_sse2;
}

#endif

} // namespace

const char *find_prefix(const char *from, const char *stop, const char *end,
                        const char *prefix, size_t len)
{
#if HAVE_X86_VECTORS
	static const finder best = choose_finder();
	return best(from, stop, end, prefix, len);
#else
	return find_prefix_plain(from, stop, end, prefix, len);
#endif
}
