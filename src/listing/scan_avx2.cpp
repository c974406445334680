// The search's kernel compiled for AVX2: this file alone is built with
// -mavx2, and it is called only on processors that have it.
#if defined(__x86_64__) && !defined(KVTSEL_NO_VECTORS)

#include <immintrin.h>

#include "listing/scan_kernel.h"

namespace {

struct avx2 {
	using reg = __m256i;
	static constexpr size_t WIDTH = 32;
	static reg load(const char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
	static reg splat(char c) { return _mm256_set1_epi8(c); }
	static reg zero() { return _mm256_setzero_si256(); }
	static reg eq(reg a, reg b) { return _mm256_cmpeq_epi8(a, b); }
	static reg both(reg a, reg b) { return _mm256_and_si256(a, b); }
	static reg either(reg a, reg b) { return _mm256_or_si256(a, b); }
	static uint64_t bits(reg a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
	static bool any(reg a) { return !_mm256_testz_si256(a, a); }
};

} // namespace

template <const line_prefix &P>
size_t avx2_whole_groups(const char *from, const char *limit, uint64_t *masks, size_t *cut)
{
	return whole_groups<avx2, P>(from, limit, masks, cut);
}

template size_t avx2_whole_groups<HEADER_END>(const char *, const char *, uint64_t *, size_t *);
template size_t avx2_whole_groups<RECORD_START>(const char *, const char *, uint64_t *, size_t *);

#endif
