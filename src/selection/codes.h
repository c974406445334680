// The range of minor codes that have a flag in a table, and the flag of
// each: the selection's table of small codes, the used-code set and the
// report all hold codes this way, a byte per code, so that a record's
// code is marked with one store and looked up with one load, where a bit
// per code took seven more steps for each record whose code is read.
// Codes outside the range are compared by value only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t CODE_TABLE_LIMIT = 65536;	// codes 0 .. CODE_TABLE_LIMIT - 1 have a flag
constexpr size_t CODE_TABLE_BYTES = CODE_TABLE_LIMIT;
using code_table = uint8_t[CODE_TABLE_BYTES];

inline bool has_code_flag(int32_t code) { return code >= 0 && code < CODE_TABLE_LIMIT; }

// For codes that have a flag only. The index is taken unsigned, as it is
// never negative: the compiler then has no sign to extend for each code.
inline bool code_flag(const code_table &table, int32_t code)
{
	return table[static_cast<uint32_t>(code)] != 0;
}

inline void set_code_flag(code_table &table, int32_t code)
{
	table[static_cast<uint32_t>(code)] = 1;
}

inline void clear_code_flag(code_table &table, int32_t code)
{
	table[static_cast<uint32_t>(code)] = 0;
}
