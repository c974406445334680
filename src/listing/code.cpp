#include "listing/code.h"

constinit thread_local code_table used_codes{};
constinit thread_local uint16_t *first_marks{};
constinit thread_local size_t first_mark_count{};
answer_tables program_answers;
constinit thread_local code_answer *code_answers = program_answers.slots;
constinit thread_local code_answer *older_answers = program_answers.older;
constinit thread_local size_t records_read_by_way[CODE_WAYS]{};
constinit thread_local bool answers_kept{};

void reset_used_codes() { memset(used_codes, 0, sizeof used_codes); }

// An empty slot, all NULs, holds the answer for a text of NULs, which
// holds no number.
void forget_answers()
{
	if (answers_kept) {
		memset(code_answers, 0, ANSWER_SLOTS * sizeof *code_answers);
		memset(older_answers, 0, OLDER_SLOTS * sizeof *older_answers);
		answers_kept = false;
	}
	memset(records_read_by_way, 0, sizeof records_read_by_way);
}

void use_answer_tables(answer_tables *tables)
{
	code_answers = tables->slots;
	older_answers = tables->older;
	answers_kept = false;
}

bool check_record_start(const char *rest, size_t len)
{
	int32_t code;
	// Only the value is wanted: the reader may stop where it is settled.
	// The general reader straight away: every caller has found the text
	// to be of another form than the common one, or too near the end of
	// what is at hand for its shortcut.
	return read_number_general(rest, len, 16, &code, nullptr) && decide_code(code);
}

bool other_code_selected(const char *text, size_t reach, code_answer *slot)
{
	const size_t len = piece_text_length(text, reach);
	if (slot == nullptr)
		return check_record_start(text, len);
	// A number that ends within the key's bytes reads the same from them
	// alone: the reader stops at the first byte after its digits, is
	// given none past the key's, which end at a line end, and, given only
	// those bytes, fails or takes them all where more might follow (a 0
	// that an x may make a 0x, digits or blanks up to the last byte).
	// Then the key decides the code, and its answer may be kept.
	const size_t kept = key_length(text);
	const size_t head = len < kept ? len : kept;
	int32_t code;
	size_t count;
	if (!read_number(text, head, 16, &code, &count) || count >= head)
		return check_record_start(text, len);
	const bool selected = decide_code(code);
	keep_answer(*slot, answer_key(text), selected);
	return selected;
}
