#include "listing/code.h"

code_table used_codes;
code_answer code_answers[ANSWER_SLOTS];

void reset_used_codes() { memset(used_codes, 0, sizeof used_codes); }

void forget_long_answers();

void forget_answers()
{
	for (code_answer &a : code_answers)
		a = code_answer{};
	forget_long_answers();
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

// The answers for texts whose number runs past the common answers' key
// but ends within LONG_ANSWER_TEXT bytes: a sign before eight digits,
// blanks before a 0x. Their key is cut after the first line end, where
// the code's text ends, so that the line after it does not count.
constexpr size_t LONG_ANSWER_TEXT = 16;
static_assert(LONG_ANSWER_TEXT <= SHORT_CODE_TEXT, "other_code_selected has that many bytes at hand");
struct long_answer {
	unsigned char text[LONG_ANSWER_TEXT];
	bool selected;
};
constexpr unsigned LONG_ANSWER_SLOT_BITS = 10;
long_answer long_answers[size_t{1} << LONG_ANSWER_SLOT_BITS];
static_assert(sizeof long_answers <= 32 * 1024);

// The key of a text with LONG_ANSWER_TEXT bytes at hand: those bytes, cut
// after the first line end among them. The code's text ends there: a
// number does not run past a line end, and a text that starts with
// white space ends with its line.
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
static_assert(LONG_ANSWER_TEXT == sizeof(__m128i));
alignas(16) constexpr uint8_t KEEP_BYTES[2 * LONG_ANSWER_TEXT] = {
	0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void long_key(const char *text, unsigned char (&key)[LONG_ANSWER_TEXT])
{
	const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
	const unsigned line_ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
	const size_t kept = line_ends != 0 ? static_cast<size_t>(__builtin_ctz(line_ends)) + 1 : LONG_ANSWER_TEXT;
	const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(KEEP_BYTES + LONG_ANSWER_TEXT - kept));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(key), _mm_and_si128(bytes, keep));
}
#else
void long_key(const char *text, unsigned char (&key)[LONG_ANSWER_TEXT])
{
	const void *nl = memchr(text, '\n', LONG_ANSWER_TEXT);
	const size_t kept = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - text) + 1 : LONG_ANSWER_TEXT;
	memset(key, 0, sizeof key);
	memcpy(key, text, kept);
}
#endif

long_answer &long_slot(const unsigned char (&key)[LONG_ANSWER_TEXT])
{
	uint64_t low, high;
	memcpy(&low, key, sizeof low);
	memcpy(&high, key + sizeof low, sizeof high);
	const uint64_t mixed = (low ^ (high * 0xc2b2ae3d27d4eb4fULL)) * 0x9e3779b97f4a7c15ULL;
	return long_answers[mixed >> (64 - LONG_ANSWER_SLOT_BITS)];
}

// The rule for text[0..len), with the answer kept in the slot when the
// number ends within its key.
bool keep_long_answer(const char *text, size_t len, long_answer &slot, const unsigned char (&key)[LONG_ANSWER_TEXT])
{
	const size_t head = len < LONG_ANSWER_TEXT ? len : LONG_ANSWER_TEXT;
	int32_t code;
	size_t count;
	if (!read_number(text, head, 16, &code, &count) || count >= head)
		return check_record_start(text, len);
	const bool selected = decide_code(code);
	memcpy(slot.text, key, sizeof key);
	slot.selected = selected;
	return selected;
}

} // namespace

void forget_long_answers()
{
	// An empty slot, all NULs, holds the answer for a text of NULs, which
	// holds no number.
	memset(long_answers, 0, sizeof long_answers);
}

bool other_code_selected(const char *text, size_t reach, uint64_t key, code_answer *slot, size_t *misses)
{
	if (slot == nullptr)
		return check_record_start(text, piece_text_length(text, reach));
	// The long answers are asked first, for the texts that the common
	// ones cannot keep; a text they can keep misses here only until it
	// is kept there.
	unsigned char long_text[LONG_ANSWER_TEXT];
	long_key(text, long_text);
	long_answer &known = long_slot(long_text);
	if (memcmp(known.text, long_text, sizeof long_text) == 0)
		return known.selected;
	++*misses;
	const size_t len = piece_text_length(text, reach);
	// A number that ends within the key's bytes reads the same from them
	// alone: the reader stops at the first byte after its digits. Then
	// those bytes decide the code, and its answer may be kept.
	const size_t head = len < ANSWER_TEXT ? len : ANSWER_TEXT;
	int32_t code;
	size_t count;
	// Digits up to the key's last byte end there when the byte after is
	// no digit; the key then holds all of the number, and the slot says
	// that this must be so for a text to match.
	if (may_end_in_key(text, len) && read_number(text, head, 16, &code, &count) &&
	    (count < head || (count == ANSWER_TEXT && len > ANSWER_TEXT && digit_of(text[ANSWER_TEXT]) == NOT_A_DIGIT))) {
		const bool selected = decide_code(code);
		*slot = code_answer{key, selected, count == ANSWER_TEXT};
		return selected;
	}
	return keep_long_answer(text, len, known, long_text);
}
