#include "selection/number.h"

namespace {

bool is_blank_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

int digit_value(unsigned char c, int base)
{
	if (base == 16)
		return hex_digit_value(c);
	return (c >= '0' && c <= '9') ? c - '0' : -1;
}

// Decimal digits held to the signed 32-bit range.
int32_t decimal_value(const char *digits, size_t n, bool negative)
{
	uint64_t magnitude = 0;
	for (size_t i = 0; i < n; i++) {
		magnitude = magnitude * 10 + static_cast<uint64_t>(digits[i] - '0');
		if (magnitude > 2147483648ULL)
			magnitude = 2147483648ULL;	// saturate; the exact size no longer matters
	}
	if (negative)
		return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
	return magnitude > 2147483647ULL ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// Hex digits as an unsigned 32-bit pattern; more than eight significant
// digits give all ones whatever the sign.
int32_t hex_value(const char *digits, size_t n, bool negative)
{
	uint32_t bits = 0;
	size_t significant = 0;
	for (size_t i = 0; i < n; i++) {
		int d = hex_digit_value(static_cast<unsigned char>(digits[i]));
		if (significant == 0 && d == 0)
			continue;
		if (++significant > 8)
			return -1;
		bits = (bits << 4) | static_cast<uint32_t>(d);
	}
	if (negative)
		bits = 0u - bits;
	return static_cast<int32_t>(bits);
}

} // namespace

int hex_digit_value(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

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
	if (base == 16 && i + 1 < len && text[i] == '0' &&
	    (text[i + 1] == 'x' || text[i + 1] == 'X')) {
		if (i + 2 >= len || hex_digit_value(static_cast<unsigned char>(text[i + 2])) < 0)
			return false;
		i += 2;
	}
	size_t first = i;
	while (i < len && digit_value(static_cast<unsigned char>(text[i]), base) >= 0)
		i++;
	if (i == first)
		return false;
	*value = base == 16 ? hex_value(text + first, i - first, negative)
	                    : decimal_value(text + first, i - first, negative);
	*count = i;
	return true;
}
