// The one number reader: decimal or hexadecimal, with fixed rules for
// white space, signs, the 0x prefix and values beyond 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

// White space for the number reader: tab, line feed, vertical tab, form
// feed, carriage return and space.
inline bool is_blank_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Reads a number at the start of text[0..len) in base 10 or 16.
// On success stores the value and the count of characters taken.
bool read_number(const char *text, size_t len, int base, int32_t *value,
                 size_t *count);
