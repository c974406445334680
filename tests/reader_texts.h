// Texts for checking the fast readers of hex digits against the plain
// model: every text of up to four bytes over one byte of each class that
// the readers treat differently, set in a few surroundings, and random
// longer texts made mostly of zeros and blanks, as long codes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "listing_model.h"

namespace reader_texts {

// Each kind of digit, a digit range's first and last, the letters just
// past the digits, the base letters, both signs, every white space byte,
// NUL, high bytes and a plain letter.
inline const std::string &alphabet()
{
	static const std::string a("019afAFgxX+- \t\v\f\r\n\0\x80\xffz", 22);
	return a;
}

// Calls f with every text of 0 to 4 bytes over the alphabet, shortest
// first, then with every text of 1 and 2 bytes of any value, so that no
// byte next to a class's edge is missed.
template <typename F>
void each_short_text(F f)
{
	const std::string &a = alphabet();
	std::string t;
	f(t);
	for (size_t len = 1; len <= 4; len++) {
		std::vector<size_t> at(len, 0);
		for (;;) {
			t.resize(len);
			for (size_t k = 0; k < len; k++)
				t[k] = a[at[k]];
			f(t);
			size_t k = len;
			while (k > 0 && ++at[k - 1] == a.size())
				at[--k] = 0;
			if (k == 0)
				break;
		}
	}
	for (unsigned first = 0; first < 256; first++) {
		f(std::string(1, static_cast<char>(first)));
		for (unsigned second = 0; second < 256; second++)
			f(std::string{static_cast<char>(first), static_cast<char>(second)});
	}
}

// What stands before a short text: nothing, a digit (codes above 0xffff),
// seven zeros (the eighth byte decides), seven digits (eight digits or
// more), and seven blanks or six and a sign, after which a 0 in the
// eighth byte may start a 0x whose x is the ninth; then the same at the
// fifteenth byte, the last that an answer's key holds: fourteen zeros,
// fourteen blanks, thirteen blanks and a sign.
inline constexpr const char *LEADS[] = {"",
                                        "1",
                                        "0000000",
                                        "1234567",
                                        "       ",
                                        "      -",
                                        "00000000000000",
                                        "              ",
                                        "             -"};

// A text with the bytes at hand and a few more past them, which a reader
// must not look at.
struct sample {
	std::string bytes;
	size_t size;	// bytes at hand
};

// What follows the short text, after each lead: the end of what is at
// hand, with digits past it; a line end and more digits; zeros; a byte
// that stops a number. All but the first make 16 bytes or more at hand.
constexpr size_t TAILS = 4;
constexpr size_t SURROUNDINGS = std::size(LEADS) * TAILS;

inline sample surrounding(const std::string &text, size_t which)
{
	const std::string s = LEADS[which / TAILS] + text;
	switch (which % TAILS) {
	case 0:
		return {s + std::string(16, '7'), s.size()};
	case 1:
		return {s + "\n5" + std::string(14, '|'), s.size() + 16};
	case 2:
		return {s + std::string(16, '0') + "|", s.size() + 17};
	default:
		return {s + std::string(16, '|'), s.size() + 16};
	}
}

// A name for test output, letters and digits only.
inline std::string surrounding_name(size_t which)
{
	static const char *const leads[std::size(LEADS)] = {
	        "Alone",           "AfterADigit",         "AfterSevenZeros",      "AfterSevenDigits",       "AfterSevenBlanks",
	        "AfterBlanksAndASign", "AfterFourteenZeros", "AfterFourteenBlanks", "AfterMoreBlanksAndASign"};
	static const char *const tails[TAILS] = {"CutShort", "ThenALineEnd", "ThenZeros", "ThenAStop"};
	return std::string(leads[which / TAILS]) + tails[which % TAILS];
}

// A random text of up to a few hundred bytes, made of runs: zeros and
// blanks most often, then digits, signs, x, line ends and any byte.
inline std::string random_text(std::mt19937 &rng)
{
	static const char *const classes[] = {"0", "0", "0", " ", " ", "\t\v\f\r ", "0123456789abcdefABCDEF",
	                                      "123456789", "+-", "xX", "\n", "g|z"};
	std::string s;
	const size_t runs = 1 + rng() % 8;
	for (size_t r = 0; r < runs; r++) {
		const unsigned kind = rng() % 14;
		const size_t len = rng() % 4 == 0 ? rng() % 300 : 1 + rng() % 20;
		for (size_t k = 0; k < len; k++) {
			if (kind >= 12) {
				s += static_cast<char>(rng() % 256);
			} else {
				const std::string c = classes[kind];
				s += c[rng() % c.size()];
			}
		}
	}
	return s;
}

// The bytes of a text, with the ones that do not print written as \xNN.
inline std::string shown(const char *text, size_t len)
{
	std::string out = "\"";
	for (size_t i = 0; i < len; i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
			out += static_cast<char>(c);
		} else {
			char hex[8];
			snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		}
	}
	return out + "\"";
}

inline std::string shown(const listing_model::model_number &n)
{
	if (!n.found)
		return "no number";
	return "value " + std::to_string(n.value) + ", count " + std::to_string(n.count);
}

} // namespace reader_texts
