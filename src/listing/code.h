// The code of a record start, and what it decides: whether the record is
// selected. Every code that reads is marked in the used-code set.
//
// check_record_start is the rule: the number after the prefix, read by
// the number reader in base 16. In front of it stand shortcuts, all
// checked against it in the tests: the answer kept for a code text met
// before, by the text's first 8 bytes or, for a longer one, its first 16;
// and the common form, one to eight digits straight after the prefix,
// read here without a branch on its width. Texts of any form are kept
// when their number ends within a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "listing/format.h"
#include "listing/used_codes.h"
#include "selection/number.h"
#include "selection/selection.h"

// What a code that reads decides: it is marked, and the record is
// selected when the code is.
inline bool decide_code(int32_t code)
{
	mark_used(code);
	return is_selected(code);
}

// The text after a record-start prefix, of which len bytes belong to its
// piece; marks the code if it reads, and tells whether it is selected.
bool check_record_start(const char *rest, size_t len);

// Forgets the answers kept so far; a run starts with none.
void forget_answers();

// The answers for the code texts met lately, by their first eight bytes.
// Only texts whose number ends within those bytes, or with the last of
// them, are stored, so that the bytes decide the code; when its digits
// reach the key's end, the text's next byte must not be a digit either
// (and a lone 0 there is not kept: an x after it would make it a 0x).
// Codes were marked when their answers were stored. An empty slot holds
// eight NULs and no selection: the answer for that text too, which holds
// no number, so that its look-up may find it.
struct code_answer {
	uint64_t text;
	bool selected;
	bool digits_to_end;	// the number's digits run to the key's last byte
};
// 16384 slots of 16 bytes, 256 KiB: a listing that writes 300 codes in
// eleven forms keeps about 2,700 texts here; with four times fewer slots,
// about one lookup in fifteen found another text in its slot.
constexpr unsigned ANSWER_SLOT_BITS = 14;
constexpr size_t ANSWER_SLOTS = size_t{1} << ANSWER_SLOT_BITS;
static_assert(sizeof(code_answer) * ANSWER_SLOTS <= 256 * 1024);
constexpr size_t ANSWER_TEXT = sizeof(uint64_t);
extern code_answer code_answers[ANSWER_SLOTS];

// Texts differ most in their low bytes: the high half is folded onto them
// before the product's top bits are taken.
[[gnu::always_inline]] inline size_t answer_slot(uint64_t text)
{
	return static_cast<size_t>(((text ^ (text >> 32)) * 0x9e3779b97f4a7c15ULL) >> (64 - ANSWER_SLOT_BITS));
}

// The answers for texts whose number runs past the common answers' key
// but ends within LONG_ANSWER_TEXT bytes: a sign before eight digits,
// blanks before a 0x. Their key is cut after the first line end, where
// the code's text ends, so that the line after it does not count. An
// empty slot, all NULs, holds the answer for a text of NULs, which holds
// no number.
constexpr size_t LONG_ANSWER_TEXT = 16;
struct long_text_key {
	uint64_t low, high;
};
static_assert(sizeof(long_text_key) == LONG_ANSWER_TEXT);
struct alignas(32) long_answer {
	long_text_key text;
	bool selected;
};
constexpr unsigned LONG_ANSWER_SLOT_BITS = 10;
constexpr size_t LONG_ANSWER_SLOTS = size_t{1} << LONG_ANSWER_SLOT_BITS;
static_assert(sizeof(long_answer) * LONG_ANSWER_SLOTS <= 32 * 1024);
extern long_answer long_answers[LONG_ANSWER_SLOTS];

// The key of a text with LONG_ANSWER_TEXT bytes at hand: those bytes, cut
// after the first line end among them. The code's text ends there: a
// number does not run past a line end, and a text that starts with
// white space ends with its line.
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
static_assert(LONG_ANSWER_TEXT == sizeof(__m128i));
alignas(16) inline constexpr uint8_t KEEP_BYTES[2 * LONG_ANSWER_TEXT] = {
	0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

[[gnu::always_inline]] inline long_text_key long_key(const char *text)
{
	const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
	const unsigned line_ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
	const size_t kept = line_ends != 0 ? static_cast<size_t>(__builtin_ctz(line_ends)) + 1 : LONG_ANSWER_TEXT;
	const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(KEEP_BYTES + LONG_ANSWER_TEXT - kept));
	const __m128i key = _mm_and_si128(bytes, keep);
	return long_text_key{static_cast<uint64_t>(_mm_cvtsi128_si64(key)),
	                     static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)))};
}
#else
inline long_text_key long_key(const char *text)
{
	const void *nl = memchr(text, '\n', LONG_ANSWER_TEXT);
	const size_t kept = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - text) + 1 : LONG_ANSWER_TEXT;
	unsigned char bytes[LONG_ANSWER_TEXT] = {};
	memcpy(bytes, text, kept);
	long_text_key key;
	memcpy(&key, bytes, sizeof key);
	return key;
}
#endif

[[gnu::always_inline]] inline size_t long_slot(const long_text_key &key)
{
	return static_cast<size_t>(((key.low ^ (key.high * 0xc2b2ae3d27d4eb4fULL)) * 0x9e3779b97f4a7c15ULL) >>
	                           (64 - LONG_ANSWER_SLOT_BITS));
}

[[gnu::always_inline]] inline bool same_long_key(const long_text_key &a, const long_text_key &b)
{
	return ((a.low ^ b.low) | (a.high ^ b.high)) == 0;
}

// The common form: one to SHORT_CODE_DIGITS digits, no 0x among them.
// Reads SHORT_CODE_TEXT bytes; gives the count of digits, or 0 when the
// text is of another form. Where vectors are at hand it looks at all the
// bytes at once (take_short_hex), so that codes of mixed widths take the
// same path; else it reads digit by digit.
constexpr size_t SHORT_CODE_DIGITS = 8;
constexpr size_t SHORT_CODE_TEXT = 16;	// take_short_hex's one load
static_assert(SHORT_CODE_TEXT > SHORT_CODE_DIGITS && SHORT_CODE_TEXT > ANSWER_TEXT && SHORT_CODE_DIGITS <= ANSWER_TEXT &&
              RECORD_START.len + SHORT_CODE_TEXT <= PIECE_MAX);

[[gnu::always_inline]] inline size_t read_short_code(const char *text, uint32_t *code)
{
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
	int32_t value = 0;
	const size_t digits = take_short_hex(text, &value);
	*code = static_cast<uint32_t>(value);
	return digits;
#else
	uint32_t value = hex_digits.value[static_cast<unsigned char>(text[0])];
	// A leading 0 is a digit like any other, unless an x makes it 0x.
	if (value == NOT_A_DIGIT || (value == 0 && (text[1] | 0x20) == 'x'))
		return 0;
	size_t i = 1;
	for (; i <= SHORT_CODE_DIGITS; i++) {
		unsigned digit = hex_digits.value[static_cast<unsigned char>(text[i])];
		if (digit == NOT_A_DIGIT)
			break;
		value = value << 4 | digit;
	}
	*code = value;
	return i <= SHORT_CODE_DIGITS ? i : 0;
#endif
}

// The code's text ends with its piece: a number that starts with white
// space could otherwise run past the line end, which is white space too.
inline size_t piece_text_length(const char *text, size_t reach)
{
	if (reach == 0 || !is_blank_byte(static_cast<unsigned char>(text[0])))
		return reach;
	const void *nl = memchr(text, '\n', reach);
	return nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - text) + 1 : reach;
}

// A code of another form than the common one, text[0..reach) at hand:
// signs, blanks, a 0x, more than eight digits, that the answers did not
// know. Unless slot is null, an answer is kept for the text where its
// number ends early enough: in *slot when within the first ANSWER_TEXT
// bytes, of which `key` is made, else among the long answers. *misses
// counts the text.
bool other_code_selected(const char *text, size_t reach, uint64_t key, code_answer *slot, size_t *misses);

// The most of a code's text that its piece can hold.
constexpr size_t CODE_TEXT_MAX = PIECE_MAX - RECORD_START.len;
static_assert(CODE_TEXT_MAX >= SHORT_CODE_TEXT);

// Whether the record whose start has text after its prefix is selected;
// text[0..at_hand) are at hand, of which the code's piece holds no more
// than CODE_TEXT_MAX. With USE_ANSWERS, the answers are asked first, and
// *misses counts the texts they did not know, which had to be read.
template <bool USE_ANSWERS>
[[gnu::always_inline]] inline bool record_code_selected(const char *text, size_t at_hand, size_t *misses)
{
	if (at_hand < SHORT_CODE_TEXT) [[unlikely]]	// near the end of what is at hand
		return check_record_start(text, piece_text_length(text, at_hand));
	const size_t reach = at_hand < CODE_TEXT_MAX ? at_hand : CODE_TEXT_MAX;
	uint64_t key;
	memcpy(&key, text, sizeof key);
	code_answer *known = nullptr;
	if (USE_ANSWERS) {
		known = &code_answers[answer_slot(key)];
		// One branch, not one for each test: which texts fill the key
		// is not foreseen where forms are mixed.
		const bool ended = digit_of(text[ANSWER_TEXT]) == NOT_A_DIGIT;
		if ((known->text == key) & (!known->digits_to_end | ended))
			return known->selected;
		// Then the long answers, before the text is read: those that
		// these answers cannot keep are kept there.
		const long_text_key long_text = long_key(text);
		const long_answer &long_known = long_answers[long_slot(long_text)];
		if (same_long_key(long_known.text, long_text))
			return long_known.selected;
	}
	uint32_t code;
	const size_t digits = read_short_code(text, &code);
	if (digits == 0) [[unlikely]]
		return other_code_selected(text, reach, key, known, misses);
	const bool selected = decide_code(static_cast<int32_t>(code));
	if (known != nullptr) {
		*known = code_answer{key, selected, digits == ANSWER_TEXT};
		++*misses;
	}
	return selected;
}
