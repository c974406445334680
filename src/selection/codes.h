// The range of minor codes that have a bit in a table, and the bit of
// each: the selection's table of small codes, the used-code set and the
// report all hold codes this way, a byte per eight codes, the lowest
// code in the lowest bit. Codes outside the range are compared by value
// only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t CODE_TABLE_LIMIT = 65536;	// codes 0 .. CODE_TABLE_LIMIT - 1 have a bit
static_assert(CODE_TABLE_LIMIT % 8 == 0);
constexpr size_t CODE_TABLE_BYTES = CODE_TABLE_LIMIT / 8;
using code_table = uint8_t[CODE_TABLE_BYTES];

inline bool has_code_bit(int32_t code) { return code >= 0 && code < CODE_TABLE_LIMIT; }

// For codes that have a bit only. The index is taken unsigned, as it is
// never negative: the compiler then has no sign to extend for each code.
inline bool code_bit(const code_table &table, int32_t code)
{
	const uint32_t c = static_cast<uint32_t>(code);
	return (table[c >> 3] >> (c & 7)) & 1;
}

inline void set_code_bit(code_table &table, int32_t code)
{
	const uint32_t c = static_cast<uint32_t>(code);
	table[c >> 3] = static_cast<uint8_t>(table[c >> 3] | (1u << (c & 7)));
}
