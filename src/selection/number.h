// The one number reader: decimal or hexadecimal, with fixed rules for
// white space, signs, the 0x prefix and values beyond 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
#include <emmintrin.h>
#endif

// White space for the number reader: a space, or a control byte from tab
// to carriage return (tab, line feed, vertical tab, form feed, carriage
// return). The vector readers build their compares from these too.
constexpr unsigned char FIRST_CONTROL_BLANK = '\t', LAST_CONTROL_BLANK = '\r';
inline bool is_blank_byte(unsigned char c)
{
	return c == ' ' || (c >= FIRST_CONTROL_BLANK && c <= LAST_CONTROL_BLANK);
}

// The 0x that may lead a hexadecimal number: a 0, then an x in either
// case, which ORing in CASE_BIT makes lower case. Every reader that looks
// for it asks here, or builds its compare from these (take_short_hex).
constexpr char HEX_LEAD_ZERO = '0', HEX_LEAD_X = 'x';
constexpr char CASE_BIT = 0x20;
static_assert((('X' | CASE_BIT) == HEX_LEAD_X) && ((HEX_LEAD_X | CASE_BIT) == HEX_LEAD_X));

// Whether p, of which two bytes are readable, starts with the 0x; no
// branch between its two bytes.
inline bool has_hex_lead(const char *p)
{
	return (p[0] == HEX_LEAD_ZERO) & ((p[1] | CASE_BIT) == HEX_LEAD_X);
}

// The signs that may lead a number, after its blanks.
constexpr char PLUS_SIGN = '+', MINUS_SIGN = '-';

constexpr unsigned char NOT_A_DIGIT = 0xff;

// The value of every byte as a hexadecimal digit, or NOT_A_DIGIT; decimal
// digits are those below 10. Every reader of digits looks them up here.
struct digit_table {
	unsigned char value[256];	// indexed by an unsigned char only
	constexpr digit_table() : value()
	{
		for (int c = 0; c < 256; c++)
			value[c] = c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
			           : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
			           : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
			                                  : NOT_A_DIGIT;
	}
};
inline constexpr digit_table hex_digits;

inline unsigned digit_of(char c) { return hex_digits.value[static_cast<unsigned char>(c)]; }

// The whole set of rules, for whatever the shortcut below leaves. With
// count null only the value is wanted, and the reader may stop before the
// number's end once the value is settled.
bool read_number_general(const char *text, size_t len, int base, int32_t *value, size_t *count);

// How many blanks take_prefixed_hex (below) takes, and how many bytes it
// reads.
constexpr size_t PREFIXED_HEX_BLANKS = 4;
constexpr size_t PREFIXED_HEX_TEXT = 16;	// one load, which holds them, a sign, 0x, eight digits and a stop
static_assert(PREFIXED_HEX_BLANKS + 3 + 8 + 1 <= PREFIXED_HEX_TEXT);

#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)

// The constants of the vector readers below. They are read from memory,
// as operands: where the compiler sees their values it may build them in
// registers instead, again for every text.
struct short_hex_constants {
	alignas(16) uint8_t zero[16], case_bit[16], a[16], decimal_top[16], letter_top[16], ten[16], low_nibble[16],
		space[16], first_control_blank[16], control_blanks[16], line_end[16], x[16], minus[16], plus[16];
	alignas(16) uint16_t byte_mask[8], x_case[8], zero_x[8];
	alignas(16) uint32_t pair_weights[4];
	constexpr short_hex_constants()
		: zero(), case_bit(), a(), decimal_top(), letter_top(), ten(), low_nibble(), space(), first_control_blank(),
		  control_blanks(), line_end(), x(), minus(), plus(),
		  byte_mask(), x_case(), zero_x(), pair_weights()
	{
		for (int i = 0; i < 16; i++) {
			zero[i] = '0';
			case_bit[i] = CASE_BIT;
			a[i] = 'a';
			decimal_top[i] = 0x80 - 10;
			letter_top[i] = 0x80 - 6;
			ten[i] = 10;
			low_nibble[i] = 0x0f;
			space[i] = ' ';
			first_control_blank[i] = FIRST_CONTROL_BLANK;
			control_blanks[i] = LAST_CONTROL_BLANK - FIRST_CONTROL_BLANK;
			line_end[i] = '\n';
			x[i] = HEX_LEAD_X;
			minus[i] = MINUS_SIGN;
			plus[i] = PLUS_SIGN;
		}
		for (int i = 0; i < 8; i++) {
			byte_mask[i] = 0xff;
			x_case[i] = i == 0 ? static_cast<uint16_t>(CASE_BIT << 8) : 0xffff;
			zero_x[i] = static_cast<uint16_t>(HEX_LEAD_X << 8 | HEX_LEAD_ZERO);	// read little-endian
		}
		for (uint32_t &w : pair_weights)
			w = 0x00010100;
	}
};
extern const short_hex_constants SHORT_HEX;	// in number.cpp, out of the compiler's sight

template <typename T>
[[gnu::always_inline]] inline __m128i vector_of(const T (&lanes)[16 / sizeof(T)])
{
	return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
}

// Sixteen bytes read as hexadecimal digits, each in two ways: as a
// decimal digit (b - '0', below 10) and as a letter ((b | CASE_BIT) -
// 'a', below 6). Both readers below start from these.
struct hex_readings {
	__m128i decimal, letter;
};

[[gnu::always_inline]] inline hex_readings read_as_hex(__m128i x)
{
	return {_mm_sub_epi8(x, vector_of(SHORT_HEX.zero)),
	        _mm_sub_epi8(_mm_or_si128(x, vector_of(SHORT_HEX.case_bit)), vector_of(SHORT_HEX.a))};
}

// The bytes that are no digit: saturating adds set the top bit of each
// byte whose readings are both out of range.
[[gnu::always_inline]] inline __m128i non_digits(const hex_readings &r)
{
	return _mm_and_si128(_mm_adds_epu8(r.decimal, vector_of(SHORT_HEX.decimal_top)),
	                     _mm_adds_epu8(r.letter, vector_of(SHORT_HEX.letter_top)));
}

// Every byte read as a digit, whatever it holds, and paired: each 16-bit
// lane holds two, the first in its low byte, and becomes the pair's
// value, first * 16 + second, in its low byte. A digit's value is the
// smaller of its two readings, the letter's plus 10 (the other reading of
// a digit is 16 or more); a byte that is none gives a value below 16 too,
// so that none spills into its neighbour.
[[gnu::always_inline]] inline __m128i digit_pairs(const hex_readings &r)
{
	const __m128i nibbles = _mm_and_si128(_mm_min_epu8(r.decimal, _mm_add_epi8(r.letter, vector_of(SHORT_HEX.ten))),
	                                      vector_of(SHORT_HEX.low_nibble));
	return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)),
	                     vector_of(SHORT_HEX.byte_mask));
}

// The common hexadecimal case without a loop: one to eight digits at the
// very start, with at least 16 bytes readable. Returns the count taken, or
// 0 when the general rules must decide (white space, a sign, a 0x prefix,
// no digit, or more than eight digits).
//
// The first byte that is no digit gives the count. The first eight bytes
// are then read as eight digits whatever they hold, and what the bytes
// past the count gave is shifted out at the end. A 0x or 0X at the start
// counts as no digit in the first byte, so that the count says 0: one
// 16-bit compare of the first two bytes, the case bit of the x ORed in,
// and every other lane ORed to all ones, which never equals "0x".
inline size_t take_short_hex(const char *text, int32_t *value)
{
	const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
	const hex_readings r = read_as_hex(x);
	const __m128i zero_x = _mm_cmpeq_epi16(_mm_or_si128(x, vector_of(SHORT_HEX.x_case)), vector_of(SHORT_HEX.zero_x));
	const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(non_digits(r), zero_x)));
	const unsigned n = static_cast<unsigned>(__builtin_ctz(others | 0x10000));
	if (n - 1 >= 8)	// n == 0 wraps round
		return 0;
	// The pairs, then two pairs in each 32-bit lane, the first in its low
	// half: first * 256 + second. Then the first two such lanes, the
	// first four digits in the high half.
	const __m128i pairs = digit_pairs(r);
	const __m128i quads = _mm_madd_epi16(pairs, vector_of(SHORT_HEX.pair_weights));
	const uint32_t eight =
	        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shufflelo_epi16(quads, _MM_SHUFFLE(3, 1, 0, 2))));
	*value = static_cast<int32_t>(eight >> ((0u - 4u * n) & 31));
	return n;
}

// The common form, alone or behind blanks, a sign and a 0x, taken in the
// general rules' order: a branch on each of those, whose outcome changes
// from one text to the next where codes are written in many forms, would
// cost a wrong guess for most texts, so that none is taken on them. Reads
// PREFIXED_HEX_TEXT bytes, all of them within the reach of the text (the
// bytes that its piece may hold), which hold the longest text it takes
// and the byte after it. Stores the value and the
// count of bytes taken, or gives false where the general rules must
// decide: more than PREFIXED_HEX_BLANKS blanks, no digit, more than eight.
//
// One load gives a bit of each byte for each kind (blank, sign, digit...):
// where the lead ends is worked out from the bits, and the digits' value
// from all sixteen read as one number, shifted: no step waits on a load
// of where the digits start. A text that starts with white space ends at
// its first line end, which is white space too: the blanks taken are
// those before it, so that a line end among them leaves no digit after
// them. A second 0x is read as the general rules read it: its 0 is a
// digit, and the x ends the number.
inline bool take_prefixed_hex(const char *text, int32_t *value, size_t *count)
{
	const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
	const auto bits_of = [](__m128i flags) { return static_cast<unsigned>(_mm_movemask_epi8(flags)); };
	const auto equal = [&](const uint8_t (&lanes)[16]) { return _mm_cmpeq_epi8(x, vector_of(lanes)); };
	// White space is a space, or a control byte no further past the first
	// of them than the last is.
	const __m128i past_first = _mm_sub_epi8(x, vector_of(SHORT_HEX.first_control_blank));
	const __m128i control_blank =
	        _mm_cmpeq_epi8(_mm_min_epu8(past_first, vector_of(SHORT_HEX.control_blanks)), past_first);
	const __m128i blank = _mm_or_si128(equal(SHORT_HEX.space), control_blank);
	const unsigned lead_blanks = bits_of(_mm_andnot_si128(equal(SHORT_HEX.line_end), blank));
	const unsigned minus = bits_of(equal(SHORT_HEX.minus));
	const unsigned sign = minus | bits_of(equal(SHORT_HEX.plus));
	const __m128i folded = _mm_or_si128(x, vector_of(SHORT_HEX.case_bit));
	const __m128i x_after = _mm_srli_si128(_mm_cmpeq_epi8(folded, vector_of(SHORT_HEX.x)), 1);
	const unsigned zero_x = bits_of(_mm_and_si128(equal(SHORT_HEX.zero), x_after));
	const hex_readings r = read_as_hex(x);
	const unsigned others = bits_of(non_digits(r)) | 0x10000;
	// All sixteen bytes as digits, the first in the top four bits.
	const __m128i pairs = digit_pairs(r);
	const uint64_t all = __builtin_bswap64(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs))));

	// Where there are more blanks than it takes, the first one past them
	// stands where a sign, a 0x or a digit would: no digit is read there.
	const unsigned blanks = static_cast<unsigned>(__builtin_ctz(~lead_blanks | 1u << PREFIXED_HEX_BLANKS));
	const uint32_t negative = 0u - (minus >> blanks & 1);
	unsigned i = blanks + (sign >> blanks & 1);
	i += 2 * (zero_x >> i & 1);
	const unsigned n = static_cast<unsigned>(__builtin_ctz(others >> i));
	if (n - 1 >= 8)	// n == 0 wraps round
		return false;
	const uint32_t bits = static_cast<uint32_t>(all << (4 * i) >> (64 - 4 * n));
	*value = static_cast<int32_t>((bits ^ negative) - negative);
	*count = i + n;
	return true;
}

#endif

// Reads a number at the start of text[0..len) in base 10 or 16.
// On success stores the value and, unless count is null, the count of
// characters taken.
inline bool read_number(const char *text, size_t len, int base, int32_t *value, size_t *count)
{
#if defined(__SSE2__) && !defined(KVTSEL_NO_VECTORS)
	if (base == 16 && len >= 16) {
		size_t taken = take_short_hex(text, value);
		if (taken != 0) {
			if (count != nullptr)
				*count = taken;
			return true;
		}
	}
#endif
	return read_number_general(text, len, base, value, count);
}
