// The search's kernel compiled for AVX2: this file alone is built with
// -mavx2, and it is called only on processors that have it.
#if defined(__x86_64__) && !defined(KVTSEL_NO_VECTORS)

#include <immintrin.h>

#include "listing/scan_kernel.h"

namespace {

// Gives whole_groups its 32-byte operations, so that group_bits covers 64 positions in two steps,
// and instantiates that kernel for both prefixes.
struct avx2 {
	using reg = __m256i;
	using cmp = __m256i;
	static constexpr size_t WIDTH = 32;
	static reg load(const char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
	static reg splat(char c) { return _mm256_set1_epi8(c); }
	static reg either(reg a, reg b) { return _mm256_or_si256(a, b); }
	static cmp eq(reg a, reg b) { return _mm256_cmpeq_epi8(a, b); }
	static cmp eq_where(cmp k, reg a, reg b) { return _mm256_and_si256(k, _mm256_cmpeq_epi8(a, b)); }
	// By way of uint32_t, as the int is negative when byte 31 matches: sign extension would also
	// set bits 32 to 63.
	static uint64_t bits(cmp k) { return static_cast<uint32_t>(_mm256_movemask_epi8(k)); }
	static constexpr size_t MASKS_AT_ONCE = 4;
	static uint64_t holding(const uint64_t *masks)
	{
		const __m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(masks));
		const __m256i empty = _mm256_cmpeq_epi64(four, _mm256_setzero_si256());
		// The compare flags the empty masks, hence the inversion: masks 5, 0, 0, 9 give 0110, then
		// 1001. Unmasked, the higher ones would mark later groups in the summary.
		return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(empty))) & 0xfu;
	}
};

} // namespace

template <const line_prefix &P>
uint64_t avx2_whole_groups(const char *from, const char *limit, uint64_t *masks, size_t *cut, size_t *whole)
{
	return whole_groups<avx2, P>(from, limit, masks, cut, whole);
}

// scan.cpp sees only the template's declaration, so each prefix it searches for needs an
// instantiation here to link.
template uint64_t avx2_whole_groups<HEADER_END>(const char *, const char *, uint64_t *, size_t *, size_t *);
template uint64_t avx2_whole_groups<RECORD_START>(const char *, const char *, uint64_t *, size_t *, size_t *);

#endif
