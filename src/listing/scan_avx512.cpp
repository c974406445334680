// The search's kernel compiled for AVX-512 (F and BW): this file alone is
// built for it, and it is called only on processors that have it. A
// group of 64 positions is one vector, and each compare of it gives a
// mask register at once, which the next compare can take as its mask.
#if defined(__x86_64__) && !defined(KVTSEL_NO_VECTORS)

#include <immintrin.h>

#include "listing/scan_kernel.h"

namespace {

struct avx512 {
	using reg = __m512i;
	using cmp = __mmask64;
	static constexpr size_t WIDTH = 64;
	static reg load(const char *p) { return _mm512_loadu_si512(p); }
	static reg splat(char c) { return _mm512_set1_epi8(c); }
	static reg either(reg a, reg b) { return _mm512_or_si512(a, b); }
	static cmp eq(reg a, reg b) { return _mm512_cmpeq_epi8_mask(a, b); }
	static cmp eq_where(cmp k, reg a, reg b) { return _mm512_mask_cmpeq_epi8_mask(k, a, b); }
	static uint64_t bits(cmp k) { return k; }
	static constexpr size_t MASKS_AT_ONCE = 8;
	static uint64_t holding(const uint64_t *masks)
	{
		const __m512i eight = _mm512_loadu_si512(masks);
		return _mm512_test_epi64_mask(eight, eight);
	}
};

} // namespace

template <const line_prefix &P>
uint64_t avx512_whole_groups(const char *from, const char *limit, uint64_t *masks, size_t *cut, size_t *whole)
{
	return whole_groups<avx512, P>(from, limit, masks, cut, whole);
}

template uint64_t avx512_whole_groups<HEADER_END>(const char *, const char *, uint64_t *, size_t *, size_t *);
template uint64_t avx512_whole_groups<RECORD_START>(const char *, const char *, uint64_t *, size_t *, size_t *);

#endif
