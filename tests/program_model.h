// A plain model of the whole program: banner, usage, parameters from the
// last to the first, the filter, the report and the exit status, written
// the obvious way. The unit tests and the program fuzz target compare the
// real entry point against it. --help and --version are not modelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "listing_model.h"

namespace program_model {

const std::string BANNER = ";TAVREK: KVT selection utility, version 0.2\n"
                           ";kvtsel: the header, an empty line, then the selected records\n";

const char *const USAGE_LINES[] = {
	"Required parameters are the minor codes of interest.",
	"Each code is entered in decimal by default.",
	"An 'x' anywhere in a parameter means that parameter is hex.",
	"You may enter as many codes as you want.",
	"You may enter a range of codes by using smaller-larger syntax.",
	"The letter 'q' anywhere in the parameters will cause the first",
	"few minor codes which are not used to be written to STDERR",
	"Redirect STDIN and STDOUT to use files.",
};

const std::string NO_CODES = "no minor codes specified.\n";
const std::string REFUSED = "too many minor codes, only 1000 are kept\n";
const std::string REPORT_HEADING = "A few unused minor codes are";

constexpr int MODEL_MAX_CODES = 1000;
constexpr int MODEL_REPORT_COUNT = 8;
constexpr int MODEL_LAST_REPORTED = 65535;

struct program_result {
	std::string out;
	std::string err;
	int status = 0;
	size_t input_read = 0;	// bytes of the listing taken: all of it, or none
};

// The selection set as a plain array searched from the front.
struct model_state {
	int32_t codes[MODEL_MAX_CODES];
	int code_count = 0;
	bool refusal_written = false;
	int unused_to_show = 0;
	std::string err;
};

inline bool model_is_selected(const model_state &st, int32_t code)
{
	for (int i = 0; i < st.code_count; i++)
		if (st.codes[i] == code)
			return true;
	return false;
}

// False when the table is full and the code is new; said once per run.
inline bool model_add_code(model_state &st, int32_t code)
{
	if (model_is_selected(st, code))
		return true;
	if (st.code_count == MODEL_MAX_CODES) {
		if (!st.refusal_written)
			st.err += REFUSED;
		st.refusal_written = true;
		return false;
	}
	st.codes[st.code_count++] = code;
	return true;
}

inline void model_add_range(model_state &st, int32_t low, int32_t high)
{
	for (int64_t code = low; code <= high; code++)
		if (!model_add_code(st, static_cast<int32_t>(code)))
			return;
}

// Drops q, Q, x and X; notes the report request and the base.
inline std::string model_strip_letters(model_state &st, const std::string &token, int *base)
{
	std::string kept;
	*base = 10;
	for (char c : token) {
		if (c == 'q' || c == 'Q')
			st.unused_to_show = MODEL_REPORT_COUNT;
		else if (c == 'x' || c == 'X')
			*base = 16;
		else
			kept += c;
	}
	return kept;
}

inline void model_parse_token(model_state &st, const std::string &raw)
{
	using listing_model::model_number;
	using listing_model::model_read_number;
	int base;
	std::string token = model_strip_letters(st, raw, &base);
	size_t pos = 0;
	while (pos < token.size()) {
		model_number low = model_read_number(token, pos, base);
		if (!low.found) {
			st.err += "Unable to scan " + token.substr(pos) + "\n";
			return;
		}
		pos += low.count;
		if (pos < token.size() && token[pos] == '-') {
			model_number high = model_read_number(token, pos + 1, base);
			if (!high.found) {
				st.err += "unable to scan remainder of parameter " + token.substr(pos);
				return;
			}
			pos += 1 + high.count;
			model_add_range(st, low.value, high.value);
		} else {
			model_add_code(st, low.value);
		}
	}
}

inline void model_split_parameter(model_state &st, const std::string &parameter)
{
	std::string token;
	for (char c : parameter) {
		if (c == ' ' || c == ',') {
			model_parse_token(st, token);
			token.clear();
		} else {
			token += c;
		}
	}
	model_parse_token(st, token);
}

inline std::string model_report(const uint8_t *used, int count)
{
	std::string line = REPORT_HEADING;
	static const char hex[] = "0123456789abcdef";
	for (int code = 1; code <= MODEL_LAST_REPORTED && count > 0; code++) {
		if (used[code] != 0)
			continue;
		std::string digits;
		for (int v = code; v != 0; v /= 16)
			digits.insert(digits.begin(), hex[v % 16]);
		line += " 0x" + digits;
		count--;
	}
	return line + "\n";
}

inline std::string model_usage()
{
	std::string text;
	for (const char *line : USAGE_LINES)
		text += std::string(line) + "\n";
	return text;
}

// args are the parameters proper, without the program's name.
inline program_result model_run(const std::vector<std::string> &args, const std::string &listing)
{
	program_result r;
	r.out = BANNER;
	if (args.empty()) {
		r.err = model_usage();
		r.status = 1;
		return r;
	}
	model_state st;
	for (size_t i = args.size(); i-- > 0;)
		model_split_parameter(st, args[i]);
	r.err = st.err;
	if (st.code_count == 0) {
		r.err += NO_CODES;
		r.status = 1;
		return r;
	}
	std::vector<int32_t> selected(st.codes, st.codes + st.code_count);
	listing_model::model_result filtered = listing_model::model(listing, selected);
	r.out += filtered.out;
	r.input_read = listing.size();
	if (st.unused_to_show > 0)
		r.err += model_report(filtered.used, st.unused_to_show);
	r.status = 0;
	return r;
}

} // namespace program_model
