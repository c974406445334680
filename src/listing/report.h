// The unused-code report: the first few codes from 1 up that no record used.
#pragma once

#include <cstddef>

#include "selection/codes.h"
#include "selection/selection.h"

constexpr char REPORT_HEADING[] = "A few unused minor codes are";
// The walk covers the codes that the used-code set can tell about.
constexpr int MAX_REPORTED_CODE = CODE_TABLE_LIMIT - 1;

constexpr size_t hex_digits_of(unsigned v) { return v < 16 ? 1 : 1 + hex_digits_of(v >> 4); }
constexpr size_t MAX_CODE_DIGITS = hex_digits_of(MAX_REPORTED_CODE);

// How many codes it lists at most is UNUSED_REPORT_COUNT, in
// selection/selection.h: the parser sets unused_to_show to it at a q.
// The line: the heading, that many times " 0x" and the widest code, and
// a line end.
constexpr size_t REPORT_LINE_SIZE =
	sizeof REPORT_HEADING - 1 + UNUSED_REPORT_COUNT * (3 + MAX_CODE_DIGITS) + 1;

// Writes the report on standard error when a q asked for it, counting
// unused_to_show down as it lists codes.
void report_unused_codes();
