// The selection set: the distinct minor codes named on the command line,
// in the order they were first added, and the request for the report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "selection/codes.h"

constexpr int MAX_CODES = 1000;
// How many unused codes the report lists: a q sets unused_to_show to it.
constexpr int UNUSED_REPORT_COUNT = 8;

extern int32_t codes[MAX_CODES];
extern int code_count;
extern int unused_to_show;

// Adds a code unless it is there already. Returns false when the table is
// full and the code is new; the first such refusal is reported.
bool add_code(int32_t value);

// Codes that have a flag in a code table are answered from one, the others
// from a sorted list; the filter asks once per record, so the table is
// inline, and so is the count of the others, mostly none.
extern code_table small_code_flags;
extern int other_count;
bool is_other_selected(int32_t code);

inline bool is_selected(int32_t code)
{
	if (has_code_flag(code))
		return code_flag(small_code_flags, code);
	return other_count != 0 && is_other_selected(code);
}

// Splits one parameter at blanks and commas and parses each token.
// The text is changed in place.
void split_parameter(char *parameter);
void parse_code_token(char *token, size_t len);

// Empties the set and forgets the report request; for tests.
void reset_selection();
