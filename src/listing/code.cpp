#include "listing/code.h"

code_table used_codes;
code_answer code_answers[ANSWER_SLOTS];
long_answer long_answers[LONG_ANSWER_SLOTS];

void reset_used_codes() { memset(used_codes, 0, sizeof used_codes); }

void forget_answers()
{
	for (code_answer &a : code_answers)
		a = code_answer{};
	// A long slot of NULs holds the answer for a text of NULs, which holds
	// no number.
	memset(long_answers, 0, sizeof long_answers);
}

bool check_record_start(const char *rest, size_t len)
{
	int32_t code;
	// Only the value is wanted: the reader may stop where it is settled.
	return read_number(rest, len, 16, &code, nullptr) && decide_code(code);
}

namespace {

// Whether the number of a text of another form may end within the key's
// bytes, or with the last: the piece's text is shorter, or the key's last
// byte is no white space and either it or the byte after is no digit.
// Long codes and long runs of zeros or blanks go straight to the rule.
bool may_end_in_key(const char *text, size_t len)
{
	const unsigned char last = static_cast<unsigned char>(text[ANSWER_TEXT - 1]);
	return len < ANSWER_TEXT || (!is_blank_byte(last) && (digit_of(text[ANSWER_TEXT - 1]) == NOT_A_DIGIT ||
	                                                      digit_of(text[ANSWER_TEXT]) == NOT_A_DIGIT));
}

// The rule for text[0..len), with the answer kept in the slot when the
// number ends within its key.
bool keep_long_answer(const char *text, size_t len, long_answer &slot, const long_text_key &key)
{
	const size_t head = len < LONG_ANSWER_TEXT ? len : LONG_ANSWER_TEXT;
	int32_t code;
	size_t count;
	if (!read_number(text, head, 16, &code, &count) || count >= head)
		return check_record_start(text, len);
	const bool selected = decide_code(code);
	slot = long_answer{key, selected};
	return selected;
}

} // namespace

bool other_code_selected(const char *text, size_t reach, uint64_t key, code_answer *slot, size_t *misses)
{
	const size_t len = piece_text_length(text, reach);
	if (slot == nullptr)
		return check_record_start(text, len);
	++*misses;
	// A number that ends within the key's bytes reads the same from them
	// alone: the reader stops at the first byte after its digits. Then
	// those bytes decide the code, and its answer may be kept.
	const size_t head = len < ANSWER_TEXT ? len : ANSWER_TEXT;
	int32_t code;
	size_t count;
	// Digits up to the key's last byte end there when the byte after is
	// no digit; the key then holds all of the number, and the slot says
	// that this must be so for a text to match. Not when the digits are
	// a lone 0 in the last byte: an x after it would make it a 0x, which
	// the key cannot tell.
	const bool zero_may_lead_0x = text[ANSWER_TEXT - 1] == '0' && digit_of(text[ANSWER_TEXT - 2]) == NOT_A_DIGIT;
	if (may_end_in_key(text, len) && read_number(text, head, 16, &code, &count) &&
	    (count < head || (count == ANSWER_TEXT && len > ANSWER_TEXT && !zero_may_lead_0x &&
	                      digit_of(text[ANSWER_TEXT]) == NOT_A_DIGIT))) {
		const bool selected = decide_code(code);
		*slot = code_answer{key, selected, count == ANSWER_TEXT};
		return selected;
	}
	const long_text_key long_text = long_key(text);
	return keep_long_answer(text, len, long_answers[long_slot(long_text)], long_text);
}
