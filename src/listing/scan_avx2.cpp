// The search's kernel compiled for AVX2: this file alone is built with
// -mavx2, and it is called only on processors that have it.
#if defined(__x86_64__) && !defined(KVTSEL_NO_VECTORS)

#include <immintrin.h>

#include "listing/scan_kernel.h"

namespace {

struct avx2 {
	using reg = __m256i;
	using cmp = __m256i;
	static constexpr size_t WIDTH = 32;
	static reg load(const char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
	static reg splat(char c) { return _mm256_set1_epi8(c); }
	static reg either(reg a, reg b) { return _mm256_or_si256(a, b); }
	static cmp none() { return _mm256_setzero_si256(); }
	static cmp eq(reg a, reg b) { return _mm256_cmpeq_epi8(a, b); }
	static cmp eq_where(cmp k, reg a, reg b) { return _mm256_and_si256(k, _mm256_cmpeq_epi8(a, b)); }
	static cmp any_of(cmp k, cmp l) { return _mm256_or_si256(k, l); }
	static uint64_t bits(cmp k) { return static_cast<uint32_t>(_mm256_movemask_epi8(k)); }
	static bool any(cmp k) { return !_mm256_testz_si256(k, k); }
	// Four masks a step. Those past count, up to a multiple of four, are
	// cleared first: a chunk's slots hold them.
	static uint64_t summary(uint64_t *masks, size_t count)
	{
		static_assert(CHUNK_GROUPS % 4 == 0);
		for (size_t g = count; g % 4 != 0; g++)
			masks[g] = 0;
		uint64_t bits = 0;
		for (size_t g = 0; g < count; g += 4) {
			__m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(masks + g));
			__m256i empty = _mm256_cmpeq_epi64(four, _mm256_setzero_si256());
			unsigned none = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(empty)));
			bits |= uint64_t{~none & 0xfu} << g;
		}
		return bits;
	}
};

} // namespace

template <const line_prefix &P>
uint64_t avx2_whole_groups(const char *from, const char *limit, uint64_t *masks, size_t *cut, size_t *whole)
{
	return whole_groups<avx2, P>(from, limit, masks, cut, whole);
}

template uint64_t avx2_whole_groups<HEADER_END>(const char *, const char *, uint64_t *, size_t *, size_t *);
template uint64_t avx2_whole_groups<RECORD_START>(const char *, const char *, uint64_t *, size_t *, size_t *);

#endif
