// The one number reader: decimal or hexadecimal, with fixed rules for
// white space, signs, the 0x prefix and values beyond 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
#include <emmintrin.h>
#endif

// White space for the number reader: tab, line feed, vertical tab, form
// feed, carriage return and space.
inline bool is_blank_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

constexpr unsigned char NOT_A_DIGIT = 0xff;

// The value of every byte as a hexadecimal digit, or NOT_A_DIGIT; decimal
// digits are those below 10. Every reader of digits looks them up here.
struct digit_table {
	unsigned char value[256];	// indexed by an unsigned char only
	constexpr digit_table() : value()
	{
		for (int c = 0; c < 256; c++)
			value[c] = c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
			           : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
			           : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
			                                  : NOT_A_DIGIT;
	}
};
inline constexpr digit_table hex_digits;

inline unsigned digit_of(char c) { return hex_digits.value[static_cast<unsigned char>(c)]; }

// The whole set of rules, for whatever the shortcut below leaves. With
// count null only the value is wanted, and the reader may stop before the
// number's end once the value is settled.
bool read_number_general(const char *text, size_t len, int base, int32_t *value, size_t *count);

#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)

// The common hexadecimal case without a loop: one to eight digits at the
// very start, with at least 16 bytes readable. Returns the count taken, or
// 0 when the general rules must decide (white space, a sign, a 0x prefix,
// no digit, or more than eight digits).
inline size_t take_short_hex(const char *text, int32_t *value)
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

// Reads a number at the start of text[0..len) in base 10 or 16.
// On success stores the value and, unless count is null, the count of
// characters taken.
inline bool read_number(const char *text, size_t len, int base, int32_t *value, size_t *count)
{
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
	if (base == 16 && len >= 16) {
		size_t taken = take_short_hex(text, value);
		if (taken != 0) {
			if (count != nullptr)
				*count = taken;
			return true;
		}
	}
#endif
	return read_number_general(text, len, base, value, count);
}
