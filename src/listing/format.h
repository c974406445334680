// The listing's format: the line that ends the header, the line that
// starts a record, and the pieces that long lines are cut into. Whatever
// looks for these, the vector search included, is written from the names
// here, so that a change made here is a change of the whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// A line is read into a buffer of this size, the terminator included, so
// that a line longer than PIECE_MAX bytes is read as several pieces, each
// tested as a line of its own.
constexpr size_t LINE_BUFFER_SIZE = 512;
constexpr size_t PIECE_MAX = LINE_BUFFER_SIZE - 1;

// The bytes that a piece must start with. A bit i of either_case lets
// byte i, a letter, match in upper or lower case: the search then folds
// the input's case there (ORs in 0x20) before it compares.
struct line_prefix {
	static constexpr size_t MAX_LEN = 32;	// a bit of either_case for each byte
	char text[MAX_LEN];
	size_t len;
	uint32_t either_case;

	template <size_t N>
	consteval line_prefix(const char (&s)[N], uint32_t either_case_bits = 0)
		: text(), len(N - 1), either_case(either_case_bits)
	{
		static_assert(N - 1 >= 2 && N - 1 <= MAX_LEN, "the search matches a first and a last byte");
		for (size_t i = 0; i < len; i++) {
			const bool letter = (s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z');
			if ((either_case >> i & 1) != 0 && !letter)
				throw "only a letter matches in either case";
			text[i] = (either_case >> i & 1) != 0 ? static_cast<char>(s[i] | 0x20) : s[i];
		}
		if (either_case >> len != 0)
			throw "a bit of either_case beyond the prefix";
	}
	// What byte i of the input is ORed with before it is compared with
	// text[i]: 0x20 where either case matches, else nothing.
	constexpr char fold(size_t i) const { return (either_case >> i & 1) != 0 ? 0x20 : 0; }
};

inline constexpr line_prefix HEADER_END{";;;;;;;;;;;;;;;;;;;"};
inline constexpr line_prefix RECORD_START{"minor=0x"};
static_assert(RECORD_START.len < PIECE_MAX && HEADER_END.len < PIECE_MAX);

// Whether the bytes at p, of which P.len are at hand, start with P.
template <const line_prefix &P>
inline bool has_prefix(const char *p)
{
	if constexpr (P.either_case == 0) {
		return memcmp(p, P.text, P.len) == 0;
	} else {
		for (size_t i = 0; i < P.len; i++)
			if ((p[i] | P.fold(i)) != P.text[i])
				return false;
		return true;
	}
}
