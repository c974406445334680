// A deliberately plain model of the record filter: it cuts the listing
// into pieces one byte at a time and applies the rules to each, with none
// of the program's shortcuts. Tests and the fuzz target compare against it.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace listing_model {

struct model_result {
	std::string out;
	uint8_t used[65536 / 8] = {};
};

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

inline bool model_hex(const std::string &s, int64_t *code)
{
	size_t i = 0;
	while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13)))
		i++;
	bool minus = false;
	if (i < s.size() && (s[i] == '-' || s[i] == '+'))
		minus = s[i++] == '-';
	auto hex = [&](size_t at) { return at < s.size() && isxdigit(static_cast<unsigned char>(s[at])); };
	if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
		if (!hex(i + 2))
			return false;
		i += 2;
	}
	if (!hex(i))
		return false;
	std::string digits;
	for (; hex(i); i++)
		if (!digits.empty() || s[i] != '0')
			digits += s[i];
	if (digits.size() > 8) {
		*code = -1;
		return true;
	}
	uint32_t v = digits.empty() ? 0 : static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
	if (minus)
		v = ~v + 1;
	*code = static_cast<int32_t>(v);
	return true;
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
					r.used[code >> 3] = static_cast<uint8_t>(r.used[code >> 3] | 1 << (code & 7));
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
