#include "selection/number.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char NOT_A_DIGIT = 0xff;

// Digit values of every byte, for base 16; base 10 takes those below 10.
struct digit_table {
	unsigned char value[256];
	constexpr digit_table() : value()
	{
		for (int c = 0; c < 256; c++)
			value[c] = NOT_A_DIGIT;
		for (int c = '0'; c <= '9'; c++)
			value[c] = static_cast<unsigned char>(c - '0');
		for (int c = 'a'; c <= 'f'; c++)
			value[c] = value[c - 'a' + 'A'] = static_cast<unsigned char>(c - 'a' + 10);
	}
};

constexpr digit_table digits;

inline unsigned digit_of(char c) { return digits.value[static_cast<unsigned char>(c)]; }

// Takes decimal digits from text[i..len), held to the signed 32-bit range.
size_t take_decimal(const char *text, size_t i, size_t len, bool negative, int32_t *value)
{
	uint64_t magnitude = 0;
	unsigned d;
	for (; i < len && (d = digit_of(text[i])) < 10; i++) {
		magnitude = magnitude * 10 + d;
		if (magnitude > 2147483648ULL)
			magnitude = 2147483648ULL;	// saturate; the exact size no longer matters
	}
	if (negative)
		*value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
	else
		*value = magnitude > 2147483647ULL ? INT32_MAX : static_cast<int32_t>(magnitude);
	return i;
}

// Takes hex digits as an unsigned 32-bit pattern. More than eight
// significant digits give all ones whatever the sign: a ninth arrives
// while the top digit is already in use.
size_t take_hex(const char *text, size_t i, size_t len, bool negative, int32_t *value)
{
	uint32_t bits = 0;
	bool too_long = false;
	unsigned d;
	for (; i < len && (d = digit_of(text[i])) < 16; i++) {
		too_long = too_long || (bits >> 28) != 0;
		bits = (bits << 4) | d;
	}
	if (too_long)
		bits = 0xffffffffu;
	else if (negative)
		bits = 0u - bits;
	*value = static_cast<int32_t>(bits);
	return i;
}

#if defined(__SSE2__)

// The common hexadecimal case without a loop: one to eight digits at the
// very start, with at least 16 bytes readable. Returns the count taken, or
// 0 when the general rules must decide (white space, a sign, a 0x prefix,
// no digit, or more than eight digits).
size_t take_short_hex(const char *text, int32_t *value)
{
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
		return 0;
	const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
	const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
	// Signed compares: bytes from 0x80 up are negative and match nothing.
	const __m128i decimal = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
	                                      _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
	const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
	                                     _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
	unsigned digit_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(decimal, letter)));
	size_t n = static_cast<size_t>(__builtin_ctz(~digit_mask));	// bit 16 up are clear
	if (n == 0 || n > 8)
		return 0;
	// Nibble values: the low four bits, plus 9 for a letter.
	const __m128i nibbles = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0f)),
	                                     _mm_and_si128(letter, _mm_set1_epi8(9)));
	uint64_t w = static_cast<uint64_t>(_mm_cvtsi128_si64(nibbles));
	// Keep the n digits, most significant in the highest byte, then pack
	// the nibbles together in three steps.
	w = __builtin_bswap64(w << (8 * (8 - n)));
	w = (w | (w >> 4)) & 0x00ff00ff00ff00ffULL;
	w = (w | (w >> 8)) & 0x0000ffff0000ffffULL;
	w = (w | (w >> 16)) & 0x00000000ffffffffULL;
	*value = static_cast<int32_t>(static_cast<uint32_t>(w));
	return n;
}

#endif

} // namespace

bool read_number(const char *text, size_t len, int base, int32_t *value,
                 size_t *count)
{
#if defined(__SSE2__)
	if (base == 16 && len >= 16) {
		size_t taken = take_short_hex(text, value);
		if (taken != 0) {
			*count = taken;
			return true;
		}
	}
#endif
	size_t i = 0;
	while (i < len && is_blank_byte(static_cast<unsigned char>(text[i])))
		i++;
	bool negative = false;
	if (i < len && (text[i] == '+' || text[i] == '-')) {
		negative = text[i] == '-';
		i++;
	}
	// Only one 0x prefix, and it must lead to a digit.
	const unsigned limit = static_cast<unsigned>(base);
	if (base == 16 && i + 1 < len && text[i] == '0' &&
	    (text[i + 1] == 'x' || text[i + 1] == 'X')) {
		if (i + 2 >= len || digit_of(text[i + 2]) >= limit)
			return false;
		i += 2;
	}
	if (i >= len || digit_of(text[i]) >= limit)
		return false;
	*count = base == 16 ? take_hex(text, i, len, negative, value)
	                    : take_decimal(text, i, len, negative, value);
	return true;
}
