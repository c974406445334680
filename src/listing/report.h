// The unused-code report: the first few codes from 1 up that no record used.
#pragma once

#include <cstddef>

#include "selection/selection.h"

constexpr char REPORT_HEADING[] = "A few unused minor codes are";
constexpr int MAX_REPORTED_CODE = 0xffff;
constexpr size_t MAX_CODE_DIGITS = 4;	// hex digits of MAX_REPORTED_CODE
static_assert(MAX_REPORTED_CODE >> (4 * MAX_CODE_DIGITS) == 0);
// The heading, UNUSED_REPORT_COUNT times " 0x" and the widest code, a line end.
constexpr size_t REPORT_LINE_SIZE =
	sizeof REPORT_HEADING - 1 + UNUSED_REPORT_COUNT * (3 + MAX_CODE_DIGITS) + 1;

// Writes the report on standard error when a q asked for it, counting
// unused_to_show down as it lists codes.
void report_unused_codes();
