#include "listing/code.h"

code_table used_codes;
code_answer code_answers[ANSWER_SLOTS];

void reset_used_codes() { memset(used_codes, 0, sizeof used_codes); }

void forget_answers()
{
	for (code_answer &a : code_answers)
		a = code_answer{0, false};
}

bool check_record_start(const char *rest, size_t len)
{
	int32_t code;
	// Only the value is wanted: the reader may stop where it is settled.
	if (!read_number(rest, len, 16, &code, nullptr))
		return false;
	mark_used(code);
	return is_selected(code);
}
