// The selection set: the distinct minor codes named on the command line,
// in the order they were first added, and the request for the report.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_CODES = 1000;
constexpr int UNUSED_REPORT_COUNT = 8;

extern int32_t codes[MAX_CODES];
extern int code_count;
extern int unused_to_show;

// Adds a code unless it is there already. Returns false when the table is
// full and the code is new; the first such refusal is reported.
bool add_code(int32_t value);

// Codes in 0..65535 are answered from a bit table, the others from a
// sorted list; the filter asks once per record, so the table is inline.
// Its bits are laid out as the used-code table's, a byte per eight codes,
// so that the filter finds a code's bit in both with the same mask.
constexpr int32_t SMALL_CODE_LIMIT = 65536;
extern uint8_t small_code_bits[SMALL_CODE_LIMIT / 8];
bool is_other_selected(int32_t code);

inline bool is_small_code(int32_t code) { return code >= 0 && code < SMALL_CODE_LIMIT; }

inline bool is_selected(int32_t code)
{
	if (is_small_code(code))
		return (small_code_bits[code >> 3] >> (code & 7)) & 1;
	return is_other_selected(code);
}

// Splits one parameter at blanks and commas and parses each token.
// The text is changed in place.
void split_parameter(char *parameter);
void parse_code_token(char *token, size_t len);

// Empties the set and forgets the report request; for tests.
void reset_selection();
