#include "selection/number.h"

namespace {

// Digit values of every byte, for base 16; base 10 takes those below 10.
struct digit_table {
	unsigned char value[256];	// indexed by an unsigned char only
	constexpr digit_table() : value()
	{
		for (int c = 0; c < 256; c++)
			value[c] = hex_digit_value(c);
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

} // namespace

bool read_number_general(const char *text, size_t len, int base, int32_t *value, size_t *count)
{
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
