#include "selection/number.h"

#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
alignas(16) constexpr short_hex_constants SHORT_HEX;
#endif

namespace {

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

// How many bytes of text[i..len) are c, from i on: 16 at a time where
// SSE2 is there, as a run of blanks or zeros may fill a listing's piece.
size_t span_of(const char *text, size_t i, size_t len, char c)
{
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
	const __m128i want = _mm_set1_epi8(c);
	for (; i + 16 <= len; i += 16) {
		__m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
		unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
		if (same != 0xffff)
			return i + static_cast<size_t>(__builtin_ctz(~same));
	}
#endif
	while (i < len && text[i] == c)
		i++;
	return i;
}

// Takes hex digits as an unsigned 32-bit pattern. More than eight
// significant digits give all ones whatever the sign: a ninth arrives
// while the top digit is already in use. Leading zeros change nothing and
// are passed in bulk. When only the value is wanted, the digits after the
// ninth significant one are not looked at: the value is settled.
size_t take_hex(const char *text, size_t i, size_t len, bool negative, bool value_only, int32_t *value)
{
	uint32_t bits = 0;
	bool too_long = false;
	unsigned d;
	i = span_of(text, i, len, '0');
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
	// Up to eight significant digits, as most codes have, in one go. The
	// zeros are passed, so that no 0x can start what it reads.
	int32_t short_value;
	size_t short_digits;
	if (len - i >= 16 && (short_digits = take_short_hex(text + i, &short_value)) != 0) {
		bits = static_cast<uint32_t>(short_value);
		*value = static_cast<int32_t>(negative ? 0u - bits : bits);
		return i + short_digits;
	}
#endif
	for (; i < len && (d = digit_of(text[i])) < 16; i++) {
		too_long = too_long || (bits >> 28) != 0;
		if (too_long && value_only)
			break;
		bits = (bits << 4) | d;
	}
	if (too_long)
		bits = 0xffffffffu;
	else if (negative)
		bits = 0u - bits;
	*value = static_cast<int32_t>(bits);
	return i;
}

} // namespace

bool read_number_general(const char *text, size_t len, int base, int32_t *value, size_t *count)
{
	size_t i = span_of(text, 0, len, ' ');
	while (i < len && is_blank_byte(static_cast<unsigned char>(text[i])))
		i++;
	bool negative = false;
	if (i < len && (text[i] == PLUS_SIGN || text[i] == MINUS_SIGN)) {
		negative = text[i] == MINUS_SIGN;
		i++;
	}
	// Only one 0x prefix, and it must lead to a digit.
	const unsigned limit = static_cast<unsigned>(base);
	if (base == 16 && i + 1 < len && has_hex_lead(text + i)) {
		if (i + 2 >= len || digit_of(text[i + 2]) >= limit)
			return false;
		i += 2;
	}
	if (i >= len || digit_of(text[i]) >= limit)
		return false;
	size_t taken = base == 16 ? take_hex(text, i, len, negative, count == nullptr, value)
	                          : take_decimal(text, i, len, negative, value);
	if (count != nullptr)
		*count = taken;
	return true;
}
