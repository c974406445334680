// The used-code set: the codes of the record starts met after the
// header, selected or not, for the unused-code report.
#pragma once

#include <cstdint>

#include "selection/codes.h"

// Each thread that filters marks a set of its own; those of the threads
// that share a run are merged into the one that started it.
extern constinit thread_local code_table used_codes;

// A thread that filters a part of a listing split between threads notes
// here each code it marks first, and takes the notes back (unmarks them)
// where the part is never written because the listing ended before it.
// Null where the run is not split. There is room for every code once.
extern constinit thread_local uint16_t *first_marks;
extern constinit thread_local size_t first_mark_count;
static_assert(CODE_TABLE_LIMIT - 1 <= UINT16_MAX);

// Codes outside the table are compared with the selection but never marked.
// A code marked before costs one load: most are.
inline void mark_used(int32_t code)
{
	if (!has_code_flag(code) || code_flag(used_codes, code))
		return;
	if (first_marks != nullptr)
		first_marks[first_mark_count++] = static_cast<uint16_t>(code);
	set_code_flag(used_codes, code);
}

void reset_used_codes();
