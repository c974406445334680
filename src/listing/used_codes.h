// The used-code set: the codes of the record starts met after the
// header, selected or not, for the unused-code report.
#pragma once

#include <cstdint>

#include "selection/codes.h"

// Each thread that filters marks a set of its own; those of the threads
// that share a run are merged into the one that started it.
extern constinit thread_local code_table used_codes;

// Codes outside the table are compared with the selection but never marked.
inline void mark_used(int32_t code)
{
	if (has_code_flag(code))
		set_code_flag(used_codes, code);
}

void reset_used_codes();
