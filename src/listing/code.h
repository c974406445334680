// The code of a record start, and what it decides: whether the record is
// selected. Every code that reads is marked in the used-code set.
//
// check_record_start is the rule: the number after the prefix, read by
// the number reader in base 16. In front of it stand shortcuts, all
// checked against it in the tests: the answer kept for a code text met
// before, by its first 15 bytes cut after the line end, whatever its
// form, found by its first word alone where the text is short, or among
// the older answers where another text took its slot; the common form,
// one to eight digits straight after the prefix, read here without a
// branch on its width; and the usual other forms, blanks, a sign and a 0x
// before such digits, read by take_prefixed_hex without a branch on which
// of them are there. Which of these are tried, and in what order, is the
// way of reading (code_way below) that the filter chooses for each block,
// on a trial at its start.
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

// Forgets the answers kept so far, and the count of records read each
// way; a run starts with none.
void forget_answers();

// The answers for the code texts met lately, keyed by the text's first
// ANSWER_TEXT bytes cut after the first line end among them. The code's
// text ends there: a number does not run past a line end, and a text that
// starts with white space ends with its line. Only texts whose number
// ends within the key are kept, so that the key decides the code, whatever
// its form: the common one, signs, blanks, 0x, leading zeros. A code was
// marked when its answer was stored.
//
// A slot is 16 bytes: the key, NULs after the line end, then whether the
// code is selected. An empty slot, all NULs, holds the answer for a text
// of NULs, which holds no number.
constexpr size_t ANSWER_TEXT = 15;
struct alignas(16) code_answer {
	unsigned char text[ANSWER_TEXT];
	bool selected;
};
constexpr size_t ANSWER_KEY = sizeof(code_answer);	// the bytes a key is made from
static_assert(ANSWER_KEY == ANSWER_TEXT + 1);
// 16384 slots, 256 KiB: a listing that writes 300 codes in eleven forms
// keeps about 3,200 texts here, and about 97 lookups in 100 find theirs.
constexpr unsigned ANSWER_SLOT_BITS = 14;
constexpr size_t ANSWER_SLOTS = size_t{1} << ANSWER_SLOT_BITS;
static_assert(sizeof(code_answer) * ANSWER_SLOTS <= 256 * 1024);
// The slots of the thread at hand, ANSWER_SLOTS of them (see
// answer_tables below).
extern constinit thread_local code_answer *code_answers;

constexpr uint64_t SLOT_MIX = 0x9e3779b97f4a7c15ULL;	// 2^64 / golden ratio

// A key's two 8-byte halves, read little-endian, fold into one word by
// exclusive or; the word picks the slot. The slot's offset in the table
// is worked out whole, its size folded into the shift: one step fewer on
// the path of every record.
[[gnu::always_inline]] inline code_answer &slot_of_word(uint64_t folded)
{
	static_assert(sizeof(code_answer) == 16);
	const size_t offset = static_cast<size_t>((folded * SLOT_MIX) >> (64 - ANSWER_SLOT_BITS - 4)) & ~size_t{15};
	return *reinterpret_cast<code_answer *>(reinterpret_cast<char *>(code_answers) + offset);
}

// Eight bytes as a little-endian word, whatever the machine: one load on
// x86.
inline uint64_t little_endian_word(const void *p)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	uint64_t word = 0;
	for (size_t i = 0; i < 8; i++)
		word |= uint64_t{b[i]} << (8 * i);
	return word;
}

// Where the first line end stands among the first `most` bytes of a text
// with ANSWER_KEY bytes at hand, or `most` where none does.
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
[[gnu::always_inline]] inline size_t line_end_among(__m128i bytes, size_t most)
{
	const unsigned line_ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
	return static_cast<size_t>(__builtin_ctz(line_ends | 1u << most));
}

[[gnu::always_inline]] inline size_t line_end_within(const char *text, size_t most)
{
	return line_end_among(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text)), most);
}
#else
inline size_t line_end_within(const char *text, size_t most)
{
	const void *nl = memchr(text, '\n', most);
	return nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - text) : most;
}
#endif

// How many of the key's bytes are the text's: up to the first line end
// among its first ANSWER_TEXT bytes, or those.
inline size_t key_length(const char *text) { return line_end_within(text, ANSWER_TEXT - 1) + 1; }

#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
static_assert(ANSWER_KEY == sizeof(__m128i));
using text_key = __m128i;

// Sixteen bytes of ones, then sixteen NULs: loaded from KEEP_TO - i on,
// they keep bytes 0 to i.
alignas(16) inline constexpr uint8_t KEEP_BYTES[2 * ANSWER_KEY] = {
	0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr const uint8_t *KEEP_TO = KEEP_BYTES + ANSWER_TEXT;

// The key of a text with ANSWER_KEY bytes at hand: its last byte is
// always cleared.
[[gnu::always_inline]] inline text_key answer_key(const char *text)
{
	const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
	const __m128i keep =
	        _mm_loadu_si128(reinterpret_cast<const __m128i *>(KEEP_TO - line_end_among(bytes, ANSWER_TEXT - 1)));
	return _mm_and_si128(bytes, keep);
}

[[gnu::always_inline]] inline uint64_t folded_key(text_key key)
{
	return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(key, _mm_unpackhi_epi64(key, key))));
}

// The key of the text that a slot holds.
inline text_key held_key(const code_answer &slot)
{
	return _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i *>(&slot)),
	                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(KEEP_TO - (ANSWER_TEXT - 1))));
}

// Whether the slot holds the key's text, whatever its answer.
[[gnu::always_inline]] inline bool holds_text(const code_answer &slot, text_key key)
{
	const __m128i held = _mm_load_si128(reinterpret_cast<const __m128i *>(&slot));
	return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(held, key))) | 1u << ANSWER_TEXT) == 0xffff;
}

[[gnu::always_inline]] inline void store_answer(code_answer &slot, text_key key, bool selected)
{
	_mm_store_si128(reinterpret_cast<__m128i *>(&slot), key);
	slot.selected = selected;
}
#else
struct text_key {
	unsigned char bytes[ANSWER_KEY];
};

inline text_key answer_key(const char *text)
{
	text_key key = {};
	memcpy(key.bytes, text, key_length(text));
	return key;
}

inline uint64_t folded_key(const text_key &key)
{
	return little_endian_word(key.bytes) ^ little_endian_word(key.bytes + 8);
}

inline text_key held_key(const code_answer &slot)
{
	text_key key = {};
	memcpy(key.bytes, slot.text, ANSWER_TEXT);
	return key;
}

inline bool holds_text(const code_answer &slot, const text_key &key)
{
	return memcmp(slot.text, key.bytes, ANSWER_TEXT) == 0;
}

inline void store_answer(code_answer &slot, const text_key &key, bool selected)
{
	memcpy(slot.text, key.bytes, ANSWER_TEXT);
	slot.selected = selected;
}
#endif

[[gnu::always_inline]] inline code_answer &answer_slot(const text_key &key) { return slot_of_word(folded_key(key)); }

// A text pushed out of its slot by another moves to a smaller table of
// older answers, asked only where the slot holds another text, and moves
// back when it is found there: two texts that share a slot and come by
// turns then cost a wrong guess each, not a reading, which took 8% off
// the time of a listing that writes its codes in eleven forms. 4096
// slots, 64 KiB; the bits of the mixed key below those that pick the
// slot pick the older one.
constexpr unsigned OLDER_SLOT_BITS = 12;
constexpr size_t OLDER_SLOTS = size_t{1} << OLDER_SLOT_BITS;
static_assert(ANSWER_SLOT_BITS + OLDER_SLOT_BITS <= 64);
extern constinit thread_local code_answer *older_answers;	// OLDER_SLOTS of them

// The answers of a thread that filters: the run's own thread has tables
// of the program's, and a thread that filters a part of the listing (see
// filter.cpp) is given tables of its own, which it fills itself, in
// memory that it alone touches.
struct answer_tables {
	code_answer slots[ANSWER_SLOTS];
	code_answer older[OLDER_SLOTS];
};

// Makes the thread at hand look its answers up in tables, all NULs.
void use_answer_tables(answer_tables *tables);

inline code_answer &older_slot(const text_key &key)
{
	const uint64_t mixed = folded_key(key) * SLOT_MIX;
	return older_answers[(mixed >> (64 - ANSWER_SLOT_BITS - OLDER_SLOT_BITS)) & (OLDER_SLOTS - 1)];
}

// Whether an answer was kept since they were last forgotten. The tables
// start empty with the program, and forget_answers clears them only where
// one was: clearing them touches every page of them, which on an empty
// listing took 0.3 ms of a run of 1.5.
extern constinit thread_local bool answers_kept;

// Keeps the answer for a key in its slot; what the slot held moves to the
// older answers.
inline void keep_answer(code_answer &slot, const text_key &key, bool selected)
{
	older_slot(held_key(slot)) = slot;
	store_answer(slot, key, selected);
	answers_kept = true;
}

// The common form: one to SHORT_CODE_DIGITS digits, no 0x among them.
// Reads SHORT_CODE_TEXT bytes; gives the count of digits, or 0 when the
// text is of another form. Where vectors are at hand it looks at all the
// bytes at once (take_short_hex), so that codes of mixed widths take the
// same path; else it reads digit by digit.
constexpr size_t SHORT_CODE_DIGITS = 8;
constexpr size_t SHORT_CODE_TEXT = 16;	// take_short_hex's one load
static_assert(SHORT_CODE_TEXT > SHORT_CODE_DIGITS && SHORT_CODE_TEXT >= ANSWER_KEY && SHORT_CODE_DIGITS < ANSWER_TEXT &&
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
	if (value == NOT_A_DIGIT || has_hex_lead(text))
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

// The most bytes that a shortcut here reads from a code's text: the
// record pass gives them to every code that has them at hand.
constexpr size_t FAR_CODE_TEXT = SHORT_CODE_TEXT > PREFIXED_HEX_TEXT ? SHORT_CODE_TEXT : PREFIXED_HEX_TEXT;
static_assert(RECORD_START.len + FAR_CODE_TEXT <= PIECE_MAX);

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
// know. Unless slot is null, the answer is kept there when the number
// ends within the text's key.
bool other_code_selected(const char *text, size_t reach, code_answer *slot);

// The most of a code's text that its piece can hold.
constexpr size_t CODE_TEXT_MAX = PIECE_MAX - RECORD_START.len;
static_assert(CODE_TEXT_MAX >= FAR_CODE_TEXT);

// Most codes are written short: a text whose line end is among its first
// SHORT_KEY_BYTES bytes has its whole key in the key's first word, the
// second all NULs, so that the word alone finds the slot, the same that
// the whole key finds, and one compare of the slot's first word tells
// whether it holds the text. A text of six characters or fewer, then.
constexpr size_t SHORT_KEY_BYTES = 7;	// and the word's last byte is a NUL
static_assert(SHORT_KEY_BYTES < 8 && SHORT_KEY_BYTES <= ANSWER_TEXT);

// The answer kept for a short text, or null where there is none or the
// text is not short; then *is_long tells which. ANSWER_KEY bytes are at
// hand.
[[gnu::always_inline]] inline const code_answer *short_answer(const char *text, bool *is_long)
{
	const size_t line_end = line_end_within(text, SHORT_KEY_BYTES);
	*is_long = line_end == SHORT_KEY_BYTES;
	if (*is_long)
		return nullptr;
	const uint64_t word = little_endian_word(text) & ((uint64_t{1} << (8 * line_end + 8)) - 1);
	const code_answer &slot = slot_of_word(word);
	return little_endian_word(slot.text) == word ? &slot : nullptr;
}

// What the readers of a trial's codes saw: how many texts their slot did
// not hold, which were looked for among the older answers or read, how
// many texts were not short, and how many the common form did not read.
struct code_tally {
	size_t misses, long_texts, other_forms;
};

// The ways of reading a code that the record pass chooses from, by what
// paid in the trial at the start of a block. With the answers, they are asked
// first: the short answer before the whole key is made, or the whole key
// straight away. Without them, the code is read: the common form first,
// or every usual form the one way, which costs more than the common
// form alone but takes no branch on which form a text is in.
enum code_way { SHORT_ANSWER_FIRST, WHOLE_KEY_ANSWER, COMMON_FORM_FIRST, ANY_FORM, CODE_WAYS };
constexpr bool asks_answers(code_way way) { return way == SHORT_ANSWER_FIRST || way == WHOLE_KEY_ANSWER; }

// How many records of the run each way read, but for the last few of what
// was at hand each time: the filter counts them, so that the tests can
// tell which way it chose. Cleared with the answers.
extern constinit thread_local size_t records_read_by_way[CODE_WAYS];

// Whether the record whose start has text after its prefix is selected,
// where at least FAR_CODE_TEXT bytes are at hand, up to end, of which
// the code's piece holds no more than CODE_TEXT_MAX, read the way WAY.
// The tally counts what the way asked shows: the texts that the answers
// did not know, those that were not short where the short answer is
// asked first, and those that the common form did not read where it is
// tried first.
template <code_way WAY>
[[gnu::always_inline]] inline bool far_code_selected(const char *text, const char *end, code_tally *tally)
{
	code_answer *known = nullptr;
	if constexpr (asks_answers(WAY)) {
		if constexpr (WAY == SHORT_ANSWER_FIRST) {
			bool is_long;
			if (const code_answer *answer = short_answer(text, &is_long)) [[likely]]
				return answer->selected;
			tally->long_texts += is_long;
		}
		const text_key key = answer_key(text);
		known = &answer_slot(key);
		if (holds_text(*known, key)) [[likely]]
			return known->selected;
		tally->misses++;
		const code_answer &older = older_slot(key);
		if (holds_text(older, key)) {
			const bool selected = older.selected;
			keep_answer(*known, key, selected);	// back where it is looked for first
			return selected;
		}
	}
	// How much of the text its piece may hold, for the general reader.
	const auto reach = [&] {
		const size_t at_hand = static_cast<size_t>(end - text);
		return at_hand < CODE_TEXT_MAX ? at_hand : CODE_TEXT_MAX;
	};
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
	int32_t value;
	size_t taken;
	if constexpr (WAY == ANY_FORM) {
		if (take_prefixed_hex(text, &value, &taken)) [[likely]]
			return decide_code(value);
		return other_code_selected(text, reach(), nullptr);
	}
#endif
	uint32_t code;
	const size_t digits = read_short_code(text, &code);
	if (digits == 0) [[unlikely]] {
		if constexpr (!asks_answers(WAY))
			tally->other_forms++;
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
		if (take_prefixed_hex(text, &value, &taken)) {
			const bool selected = decide_code(value);
			// No line end stands among the bytes taken: the byte after
			// them, which ends the number, is the key's if the key
			// holds as many bytes as that.
			if (known != nullptr && taken < ANSWER_TEXT)
				keep_answer(*known, answer_key(text), selected);
			return selected;
		}
#endif
		return other_code_selected(text, reach(), known);
	}
	// Its digits end within the key: the bytes up to the one after them
	// decide the code. The key is made again, not kept across the
	// reading, where it would cost every record a store.
	const bool selected = decide_code(static_cast<int32_t>(code));
	if (known != nullptr)
		keep_answer(*known, answer_key(text), selected);
	return selected;
}

// The same for any text, text[0..at_hand) at hand: near the end of what
// is at hand, the rule reads it.
template <code_way WAY>
[[gnu::always_inline]] inline bool record_code_selected(const char *text, size_t at_hand, code_tally *tally)
{
	if (at_hand < FAR_CODE_TEXT) [[unlikely]]
		return check_record_start(text, piece_text_length(text, at_hand));
	return far_code_selected<WAY>(text, text + at_hand, tally);
}
