// A deliberately plain model of the record filter: it cuts the listing
// into pieces one byte at a time and applies the rules to each, with none
// of the program's shortcuts. Tests and the fuzz target compare against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace listing_model {

struct model_result {
	std::string out;
	uint8_t used[65536] = {};	// 1 for each code used, else 0
};

inline bool used_in(const model_result &r, int32_t code) { return r.used[code] != 0; }

inline std::vector<std::string> model_pieces(const std::string &in)
{
	std::vector<std::string> pieces;
	std::string piece;
	for (char c : in) {
		piece += c;
		if (c == '\n' || piece.size() == 511) {
			pieces.push_back(piece);
			piece.clear();
		}
	}
	if (!piece.empty())
		pieces.push_back(piece);
	return pieces;
}

// The number reader's rules, read as plainly as they are written: white
// space, a sign, in base 16 one optional 0x, then every digit of the base.
struct model_number {
	bool found = false;
	int32_t value = 0;
	size_t count = 0;
};

inline bool model_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

inline int model_digit(char c, int base)
{
	int d = c >= '0' && c <= '9' ? c - '0'
	        : c >= 'a' && c <= 'f' ? c - 'a' + 10
	        : c >= 'A' && c <= 'F' ? c - 'A' + 10
	                               : 99;
	return d < base ? d : -1;
}

// Decimal: more than ten significant digits is beyond 32 bits anyway.
inline int32_t model_decimal_value(const std::string &digits, bool minus)
{
	int64_t v = digits.size() > 10 ? int64_t{1} << 40 : 0;
	for (size_t k = 0; digits.size() <= 10 && k < digits.size(); k++)
		v = v * 10 + model_digit(digits[k], 10);
	if (minus)
		v = -v;
	if (v > INT32_MAX)
		return INT32_MAX;
	if (v < INT32_MIN)
		return INT32_MIN;
	return static_cast<int32_t>(v);
}

// Hexadecimal: the 32-bit pattern; more than eight digits give all ones.
inline int32_t model_hex_value(const std::string &digits, bool minus)
{
	if (digits.size() > 8)
		return -1;
	uint32_t v = 0;
	for (char c : digits)
		v = v * 16 + static_cast<uint32_t>(model_digit(c, 16));
	if (minus)
		v = 0u - v;
	return static_cast<int32_t>(v);
}

inline model_number model_read_number(const std::string &s, size_t start, int base)
{
	model_number r;
	size_t i = start;
	while (i < s.size() && model_is_space(s[i]))
		i++;
	bool minus = false;
	if (i < s.size() && (s[i] == '-' || s[i] == '+'))
		minus = s[i++] == '-';
	auto digit_at = [&](size_t at) { return at < s.size() && model_digit(s[at], base) >= 0; };
	if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
		if (!digit_at(i + 2))
			return r;
		i += 2;
	}
	if (!digit_at(i))
		return r;
	std::string digits;	// significant ones: leading zeros dropped
	for (; digit_at(i); i++)
		if (!digits.empty() || s[i] != '0')
			digits += s[i];
	r.found = true;
	r.value = base == 16 ? model_hex_value(digits, minus) : model_decimal_value(digits, minus);
	r.count = i - start;
	return r;
}

inline bool model_hex(const std::string &s, int64_t *code)
{
	model_number n = model_read_number(s, 0, 16);
	*code = n.value;
	return n.found;
}

inline model_result model(const std::string &in, const std::vector<int32_t> &selected)
{
	model_result r;
	std::vector<std::string> pieces = model_pieces(in);
	size_t i = 0;
	for (; i < pieces.size(); i++) {
		r.out += pieces[i];
		if (pieces[i].compare(0, 19, std::string(19, ';')) == 0)
			break;
	}
	r.out += "\n";
	bool selecting = false;
	for (i = i + 1; i < pieces.size(); i++) {
		const std::string &p = pieces[i];
		if (p.compare(0, 8, "minor=0x") == 0) {
			int64_t code;
			selecting = false;
			if (model_hex(p.substr(8), &code)) {
				if (code >= 0 && code <= 65535)
					r.used[code] = 1;
				for (int32_t s : selected)
					selecting = selecting || s == code;
			}
		}
		if (selecting)
			r.out += p;
	}
	return r;
}

} // namespace listing_model
