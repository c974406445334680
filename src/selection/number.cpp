#include "selection/number.h"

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

bool is_blank_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Decimal digits held to the signed 32-bit range.
int32_t decimal_value(const char *text, size_t n, bool negative)
{
	uint64_t magnitude = 0;
	for (size_t i = 0; i < n; i++) {
		magnitude = magnitude * 10 + digit_of(text[i]);
		if (magnitude > 2147483648ULL)
			magnitude = 2147483648ULL;	// saturate; the exact size no longer matters
	}
	if (negative)
		return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
	return magnitude > 2147483647ULL ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// Hex digits as an unsigned 32-bit pattern; more than eight significant
// digits give all ones whatever the sign.
int32_t hex_value(const char *text, size_t n, bool negative)
{
	size_t i = 0;
	while (i < n && text[i] == '0')
		i++;
	if (n - i > 8)
		return -1;
	uint32_t bits = 0;
	for (; i < n; i++)
		bits = (bits << 4) | digit_of(text[i]);
	if (negative)
		bits = 0u - bits;
	return static_cast<int32_t>(bits);
}

} // namespace

bool read_number(const char *text, size_t len, int base, int32_t *value,
                 size_t *count)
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
	size_t first = i;
	while (i < len && digit_of(text[i]) < limit)
		i++;
	if (i == first)
		return false;
	*value = base == 16 ? hex_value(text + first, i - first, negative)
	                    : decimal_value(text + first, i - first, negative);
	*count = i;
	return true;
}
