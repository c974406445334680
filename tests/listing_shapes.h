// Small listings of the shapes that are hard for a filter, as the tests
// and the filter fuzzer use them: runs of semicolons, prefixes that do not
// stand where a piece begins, long lines cut into pieces, tiny records,
// near misses. Each is a few kilobytes, so that it can be fed in reads of
// every size; the same shapes, large, are in bench/generate_listing.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "listing/format.h"

namespace listing_shapes {

struct shape {
	const char *name;
	std::string listing;
};

inline std::string repeat(const std::string &s, size_t n)
{
	std::string out;
	for (size_t i = 0; i < n; i++)
		out += s;
	return out;
}

// Codes the shapes use; the tests select some of them.
inline const std::vector<int32_t> &shape_codes()
{
	static const std::vector<int32_t> codes = {0x1f, 5, 0x20, 0x1c3, -1};
	return codes;
}

inline std::string code_text(size_t i)
{
	static const char *const texts[] = {"1f", "5", "20", "1c3", "ffffffff"};
	return texts[i % 5];
}

inline std::string start(size_t i) { return "minor=0x" + code_text(i) + "\n"; }

inline std::vector<shape> make_shapes()
{
	const std::string H = std::string(19, ';') + "\n";
	const std::string head = "trace\n" + H;
	std::vector<shape> s;
	auto records = [&](std::string (*body)(size_t), size_t n) {
		std::string out = head;
		for (size_t i = 0; i < n; i++)
			out += start(i * 7 % 5) + body(i);
		return out;
	};
	s.push_back({"semicolon header", repeat("a" + std::string(400, ';') + "\n", 6) + H + start(0) + "x\n"});
	s.push_back({"semicolons one short", repeat(std::string(18, ';') + "\n", 60) +
	                                         repeat(";" + std::string(18, ';') + "x\n", 3) + start(1) + "y\n"});
	s.push_back({"semicolons at a cut", "a" + std::string(1100, ';') + "\n" + start(0) + "z\n" + start(1)});
	// The header ends with a piece cut short, and the next piece starts a record.
	s.push_back({"header end cut short", std::string(511, ';') + "minor=0x5 after the cut\n" + start(2) + "x\n"});
	s.push_back({"semicolons past a cut", std::string(510, 'a') + std::string(30, ';') + "\n" +
	                                          std::string(512, 'b') + std::string(19, ';') + "\n" + H +
	                                          start(1) + "w\n"});
	s.push_back({"short header lines", repeat("h\n;\n\n;;;;;;;;;;;;;;;;;;\na;\n ;;\n", 100) + H + start(0)});
	s.push_back({"prefixes in bodies", records([](size_t i) {
		             return "x" + repeat("minor=0x", 3 + i % 40) + "\n" + repeat("minor=0x", i % 3) + "q\n";
	             }, 12)});
	s.push_back({"a record per piece", records([](size_t i) {
		             std::string line;
		             for (size_t k = 0; k < 4; k++) {
			             std::string piece = "minor=0x" + code_text(i + k);
			             while (piece.size() < 511)
				             piece += "minor=0x2";
			             piece.resize(511 - (k == 3 ? i % 3 : 0));
			             line += piece;
		             }
		             return line + "\n";
	             }, 3)});
	s.push_back({"tiny records", records([](size_t) { return std::string(); }, 300)});
	// Lengths and leading zeros mixed, the same texts again and again.
	s.push_back({"codes of mixed lengths", [&] {
		             static const char *const texts[] = {"0", "0100", "1f", "5", "0005", "20", "1c3",
		                                                 "00001f", "ffff", "10000", "001F", "ffffffff"};
		             std::string out = head;
		             for (size_t i = 0; i < 400; i++)
			             out += "minor=0x" + std::string(texts[i * i % 12]) + "\n";
		             return out;
	             }()});
	// Code texts whose first eight, fifteen or sixteen bytes agree but
	// whose numbers do not: the next byte decides.
	s.push_back({"codes alike in eight, fifteen or sixteen bytes", [&] {
		             // Pairs whose first 8, 15 or 16 bytes are the same, one
		             // code ending with them and one running on.
		             static const char *const texts[] = {
			             "0000001f\n",          "0000001f5\n",          "00000005\n",
			             "000000051\n",         "0000001f x\n",         "0000001ff\n",
			             "+00000000000001f\n",  "+00000000000001f5\n",  " \t-0X0000000001f\n",
			             " \t-0X0000000001f5\n", "-000000000000005 \n", "-0000000000000051\n",
			             "+0000000000001f\n",   "+0000000000001f5\n",   "              1\n",
			             "              15\n",  "-00000000000005 \n",  "-000000000000051\n",
			             // A 0 in the eighth or fifteenth byte, alone or starting
			             // a 0x.
			             "       0\n",          "       0x1f\n",        "      -0X5\n",
			             "       0xg\n",        "              0\n",   "              0x1f\n",
			             "             -0X5\n"};
		             constexpr size_t COUNT = sizeof texts / sizeof *texts;
		             std::string out = head;
		             for (size_t i = 0; i < 10 * COUNT; i++)
			             out += "minor=0x" + std::string(texts[i * 5 % COUNT]) + "b\n";
		             // NULs, as an empty answer holds them: the whole key of
		             // them, then a digit; and fewer, then a digit in the key.
		             return out + "minor=0x" + std::string(15, '\0') + "5\n" + "minor=0x" + std::string(8, '\0') +
		                    "5\n";
	             }()});
	s.push_back({"empty lines", records([](size_t i) { return std::string(i % 9, '\n'); }, 120)});
	s.push_back({"crlf", records([](size_t i) { return "data " + std::to_string(i) + "\r\n\r\n"; }, 80) +
	                         "minor=0x5\r\nend\r"});
	s.push_back({"near misses", records([](size_t i) {
		             static const char *const misses[] = {"minor=0X5", "minor=1x", "mInor=0x5", "minor:0x5",
		                                                  "m nor=0x5", "minor=0", " minor=0x5", "minor="};
		             return std::string(misses[i % 8]) + repeat("mxnx", i % 17) + "\n";
	             }, 60)});
	s.push_back({"code forms", records([](size_t i) {
		             // The zeros before an x read as the code 0, not as a 0x.
		             static const char *const forms[] = {"minor=0x  5\n", "minor=0x+5\n", "minor=0x0x1f\n",
		                                                 "minor=0x000000005\n", "minor=0x1F data\n",
		                                                 "minor=0x\t20\n", "minor=0x123456789\n", "minor=0xzz\n",
		                                                 "minor=0x000000000x1f\n", "minor=0x          0000000000x1f\n"};
		             return std::string(forms[i % 10]) + "body\n";
	             }, 64)});
	s.push_back({"long codes", records([](size_t i) {
		             return "minor=0x" + std::string(100 + i * 37 % 450, i % 2 ? '0' : ' ') + "1f\n";
	             }, 10)});
	s.push_back({"lines around 511", records([](size_t i) {
		             static const size_t lengths[] = {510, 511, 512, 1021, 1022, 1023};
		             std::string line(lengths[i % 6], 'l');
		             if (i % 4 == 1)
			             line.replace(511, 8, "minor=0x");	// a record start at the cut
		             return line + "\n";
	             }, 12)});
	// A code's text runs up to its piece's end, 503 bytes after the prefix,
	// and across it: zeros, blanks or digits, then 1f5, the cut falling
	// before, inside and after those three digits. The code is what its
	// own piece holds; the rest is the next piece, a record start or not.
	s.push_back({"codes across a cut", [&] {
		             std::string out = head;
		             for (char fill : {'0', ' ', '1', '+'}) {
			             for (size_t len : {500, 501, 502, 503}) {
				             // '+': blanks, a sign and zeros.
				             std::string text = fill != '+' ? std::string(len, fill)
				                                            : std::string(len / 2, ' ') + "+" +
				                                                  std::string(len - len / 2 - 1, '0');
				             out += "minor=0x" + text + "1f5\nbody\n";
			             }
		             }
		             out += "minor=0x" + std::string(503, '0') + "minor=0x5\nb\n";
		             out += "minor=0x" + std::string(501, ' ') + "1fminor=0x5\nb\n";
		             out += "minor=0x" + std::string(490, ' ') + "\n" + std::string(10, ' ') + "5\nb\n";
		             // A record start at a long line's cut, its code up to the next cut.
		             return out + std::string(511, 'a') + "minor=0x" + std::string(502, '0') + "56\nb\n";
	             }()});
	// Codes of 8, 9, 17 and 400 significant digits, with and without
	// leading zeros, and zeros alone.
	s.push_back({"long digit codes", [&] {
		             const std::string texts[] = {"1234567f", "ffffffff", "0000001f", "123456789", "fffffffff",
		                                          std::string(8, '0') + "12345678", std::string(9, '0') + "1f",
		                                          "1" + std::string(16, '0'), std::string(17, '0') + "5",
		                                          std::string(16, '0') + std::string(17, '1'),
		                                          std::string(400, 'f'), std::string(90, '0') + std::string(400, '1'),
		                                          std::string(400, '0') + "1f", "1" + std::string(399, '0'),
		                                          std::string(33, '0'), std::string(8, '0')};
		             const char *const ends[] = {"\n", " x\n", "g\n", "\r\n"};
		             std::string out = head;
		             for (size_t i = 0; i < 2 * std::size(texts); i++)
			             out += "minor=0x" + texts[i * 7 % std::size(texts)] + ends[i % 4] + "b\n";
		             return out;
	             }()});
	// Every way of writing a code, mixed, each text met more than once.
	s.push_back({"every code form", [&] {
		             static const char *const forms[] = {
			             "1f", "+1f", "-1", "-1f", " 1f", "\t1f", "\v\f\r 1f", "0X1f", "0x1f", "1F", "0X1F",
			             "001f", "0000001f", "00000001f", "000000001f", "ffffffff", "fffffffe", "12345678",
			             "5", "05", "+0x5", "-0x1", " -0X1", "5 tail", "5\ttail", "5x", "5g", "0", "00000000",
			             "ffff", "10000", "1001f", "10005", "fffff", "1ffff", "0x", "0X", "+", "-", " ", "+-5",
			             "0x0x5", "\xff" "5", "\0" "5"};
		             std::string out = head;
		             const size_t n = std::size(forms);
		             for (size_t i = 0; i < 3 * n; i++) {
			             const char *f = forms[i * 17 % n];
			             out += "minor=0x" + std::string(f, f[0] == '\0' ? 2 : strlen(f)) + "\nb\n";
		             }
		             return out;
	             }()});
	return s;
}

// A random listing of about `size` bytes, of the same hard pieces: record
// starts of every form, runs of semicolons, lines cut into pieces that may
// start with a prefix, NULs and carriage returns.
inline std::string random_listing(uint32_t seed, size_t size)
{
	auto next = [&seed](uint32_t n) {
		seed = seed * 1103515245u + 12345u;
		return (seed >> 8) % n;
	};
	static const char *const starts[] = {"minor=0x1f", "minor=0x20 x", "minor=0x0x1f", "minor=0x  5",
	                                     "minor=0x-1", "minor=0xffffffff", "minor=0xzz", "minor=0x",
	                                     "minor=0x123456789", "minor=0x000000000005", "minor=0X5",
	                                     "minor=0x10000", " minor=0x5"};
	std::string s;
	while (s.size() < size) {
		switch (next(8)) {
		case 0:
			s += starts[next(sizeof starts / sizeof *starts)];
			break;
		case 1:
			s += std::string(18 + next(3), ';');
			break;
		case 2: {	// a long line, maybe with a prefix where a piece starts
			size_t pieces = 1 + next(4);
			s += std::string(PIECE_MAX * pieces - next(2), 'a');
			if (next(2))
				s += next(2) ? "minor=0x5" : ";;;;;;;;;;;;;;;;;;;";
			break;
		}
		case 3:
			s += std::string(1, '\0') + "\r";
			break;
		default:
			s += std::string(next(120), 'd');
		}
		if (next(10) != 0)
			s += '\n';
	}
	return s;
}

} // namespace listing_shapes
