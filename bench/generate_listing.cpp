// Writes a deterministic, realistic trace listing of about SIZE bytes:
// a header, then records whose codes follow a skewed distribution over a
// few hundred values, with data lines of 40 to 150 bytes and now and then
// one longer than 511. Other shapes of listing, the hard ones for a filter
// among them, are made with --shape; the records of most draw their codes
// the same way, so that --select picks the same share of them. Those of
// counting, counting_forms and mixed do not; widths draws half of them, and alternating
// has every other record selected by --select 1.
//
//   generate_listing [-s SEED] [--shape NAME] SIZE   the listing, on standard output
//   generate_listing --shapes                        the names of the shapes
//   generate_listing --select PERCENT                codes that select about that share
//                                                    of the records, as one parameter
//   generate_listing --help                          the usage text
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "listing_generator.h"

namespace {

constexpr int DISTINCT_CODES = 300;

uint64_t rng_state;

uint64_t next_random()
{
	rng_state ^= rng_state >> 12;
	rng_state ^= rng_state << 25;
	rng_state ^= rng_state >> 27;
	return rng_state * 2685821657736338717ULL;
}

uint32_t below(uint32_t n) { return static_cast<uint32_t>(next_random() % n); }

unsigned code_of_rank(int rank) { return 0x100u + static_cast<unsigned>(rank) * 13u; }

// Rank r is drawn with weight 1 / (r + 1).
double weight(int rank)
{
	static double total = 0;
	if (total == 0)
		for (int r = 0; r < DISTINCT_CODES; r++)
			total += 1.0 / (r + 1);
	return 1.0 / (rank + 1) / total;
}

int draw_rank()
{
	double u = static_cast<double>(next_random() >> 11) / 9007199254740992.0;
	for (int r = 0; r < DISTINCT_CODES; r++) {
		u -= weight(r);
		if (u < 0)
			return r;
	}
	return DISTINCT_CODES - 1;
}

void data_line(std::string &out)
{
	static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 =:,./";
	size_t len = below(200) == 0 ? 512 + below(1500) : 40 + below(111);
	out += "  ";
	for (size_t i = 2; i < len; i++)
		out += alphabet[below(sizeof alphabet - 1)];
	out += '\n';
}

void record_start(std::string &out)
{
	char line[32];
	snprintf(line, sizeof line, "minor=0x%x\n", code_of_rank(draw_rank()));
	out += line;
}

void record(std::string &out, uint64_t serial)
{
	char line[128];
	snprintf(line, sizeof line, "minor=0x%x major=0x%x seq=%llu cpu=%u\n",
	         code_of_rank(draw_rank()), 1 + below(15), static_cast<unsigned long long>(serial),
	         below(64));
	out += line;
	for (uint32_t n = 1 + below(8); n > 0; n--)
		data_line(out);
}

// The same record with CR LF line ends.
void crlf_record(std::string &out, uint64_t serial)
{
	std::string plain;
	record(plain, serial);
	for (char c : plain) {
		if (c == '\n')
			out += '\r';
		out += c;
	}
}

// Header lines of an `a` and 400 semicolons: every byte but one is a
// candidate for the header end, none stands where a piece begins.
void semicolon_line(std::string &out, uint64_t) { out += "a" + std::string(400, ';') + "\n"; }

// Header lines of 18 semicolons, one short of a header end: the 19 bytes
// from almost every place match at both ends and in the middle.
void semicolon18_line(std::string &out, uint64_t) { out += std::string(18, ';') + "\n"; }

// Many short header lines.
void short_header_line(std::string &out, uint64_t)
{
	static const char *const lines[] = {"h\n", ";\n", "\n", ";;;;;;;;;;;;;;;;;;\n", "a;\n", " ;;\n"};
	out += lines[below(6)];
}

// Records whose bodies are full of the prefix, never where a piece begins.
void prefix_record(std::string &out, uint64_t)
{
	record_start(out);
	for (uint32_t n = 1 + below(8); n > 0; n--) {
		out += 'x';
		for (uint32_t k = 5 + below(56); k > 0; k--)
			out += "minor=0x";
		out += '\n';
	}
}

// A long line whose every 511-byte piece starts a record, and goes on
// with the prefix again and again, never where a piece begins.
void piece_record_line(std::string &out, uint64_t)
{
	for (int piece = 0; piece < 8; piece++) {
		char start[32];
		snprintf(start, sizeof start, "minor=0x%x", code_of_rank(draw_rank()));
		std::string text = start;
		while (text.size() < 511)
			text += "minor=0x2";
		text.resize(511 - (piece == 7));
		out += text;
	}
	out += '\n';
}

// Records whose codes stand after hundreds of leading zeros or blanks.
void long_code_record(std::string &out, uint64_t)
{
	char code[16];
	snprintf(code, sizeof code, "%x", code_of_rank(draw_rank()));
	out += "minor=0x";
	out.append(100 + below(390), below(2) ? '0' : ' ');
	out += code;
	out += '\n';
}

// Records of nothing but their record-start line.
void tiny_record(std::string &out, uint64_t) { record_start(out); }

// Tiny records whose codes are written with leading zeros, a quarter of
// them code 0: forms that traces often use.
void padded_record(std::string &out, uint64_t)
{
	char line[32];
	snprintf(line, sizeof line, below(4) == 0 ? "minor=0x0\n" : "minor=0x%04x\n", code_of_rank(draw_rank()));
	out += line;
}

// Tiny records of every code in turn, a new one each time: what no
// memory of past codes can help with. Their codes are not drawn.
void counting_record(std::string &out, uint64_t serial)
{
	char line[32];
	snprintf(line, sizeof line, "minor=0x%x\n", static_cast<unsigned>(serial & 0xffff));
	out += line;
}

// Tiny records of thousands of codes of three and four digits, mixed at
// random, so that neither the length nor the code of the next is
// foreseen. Their codes are not drawn.
void mixed_record(std::string &out, uint64_t)
{
	char line[32];
	snprintf(line, sizeof line, "minor=0x%x\n", below(0x2000));
	out += line;
}

// Records whose bodies are empty lines.
void empty_lines_record(std::string &out, uint64_t)
{
	record_start(out);
	out.append(1 + below(30), '\n');
}

// Records whose body lines start with near misses of the prefix and go on
// with text that matches it in the three bytes the search compares first.
void near_miss_record(std::string &out, uint64_t)
{
	static const char *const misses[] = {"minor=0X1", "minor=1x", "mInor=0x1", "minor:0x1", "m nor=0x1",
	                                     "minor=0", " minor=0x1", "Minor=0x1", "minor=", "mxnxxxxx"};
	record_start(out);
	for (uint32_t n = 1 + below(8); n > 0; n--) {
		out += misses[below(10)];
		for (uint32_t k = below(30); k > 0; k--)
			out += "mxnx";
		out += '\n';
	}
}

// Records with codes in the rarer forms: blanks, a sign, a second 0x,
// leading zeros, upper case, many digits.
void code_forms_record(std::string &out, uint64_t)
{
	static const char *const forms[] = {"minor=0x  %x\n", "minor=0x+%x\n", "minor=0x0x%x\n",
	                                    "minor=0x00000000%x\n", "minor=0x%X data\n", "minor=0x\t%x\n"};
	char line[64];
	snprintf(line, sizeof line, forms[below(6)], code_of_rank(draw_rank()));
	out += line;
	data_line(out);
}

// The codes that `--select 1` names. The shapes below that cannot draw
// their codes as the others do keep these records selected, so that the
// benchmark's selection picks about as many of their records.
const std::vector<unsigned> &one_percent_codes()
{
	static std::vector<unsigned> codes;
	if (codes.empty()) {
		double actual;
		const std::string param = selection_for(1, &actual);
		for (size_t x = param.find('x'); x != std::string::npos; x = param.find('x', x + 1))
			codes.push_back(static_cast<unsigned>(strtoul(param.c_str() + x + 1, nullptr, 16)));
	}
	return codes;
}

bool in_one_percent(unsigned code)
{
	for (unsigned c : one_percent_codes())
		if (c == code)
			return true;
	return false;
}

// Tiny records whose codes are 1 to 4 digits wide at random, so that the
// end of the digits is never foreseen. Half are drawn, written in three or
// four digits (a leading zero); the other half are codes of one or two
// digits, which no selection of drawn codes names.
void widths_record(std::string &out, uint64_t)
{
	char line[32];
	const uint32_t width = 1 + below(4);
	if (width <= 2)
		snprintf(line, sizeof line, "minor=0x%x\n", below(width == 1 ? 0x10 : 0x100));
	else
		snprintf(line, sizeof line, width == 3 ? "minor=0x%03x\n" : "minor=0x%04x\n", code_of_rank(draw_rank()));
	out += line;
}

// The forms a code may take: blanks, a tab, a sign, a 0x or 0X after the
// prefix, upper case, eight digits, leading zeros, and a few of them at
// once. A minus is followed by the code's negation, so that every form
// reads the code.
const char *const CODE_FORMS[] = {
	"minor=0x %x\n",  "minor=0x\t%x\n", "minor=0x+%x\n",   "minor=0x-%x\n",   "minor=0x0X%x\n",
	"minor=0x0x%x\n", "minor=0x%X\n",    "minor=0x%08x\n",  "minor=0x000%x\n", "minor=0x \t-0X%X\n",
	"minor=0x%x\n",
};

void record_in_form(std::string &out, size_t form, unsigned code)
{
	const bool minus = strchr(CODE_FORMS[form], '-') != nullptr;
	char line[64];
	snprintf(line, sizeof line, CODE_FORMS[form], minus ? 0u - code : code);
	out += line;
}

// Tiny records whose codes, drawn, take every form at random.
void forms_record(std::string &out, uint64_t)
{
	const size_t form = below(sizeof CODE_FORMS / sizeof *CODE_FORMS);
	record_in_form(out, form, code_of_rank(draw_rank()));
}

// The same forms for every code in turn, as in counting: no text is met
// again, and every code is read by the rules for its form. Their codes
// are not drawn.
void counting_forms_record(std::string &out, uint64_t serial)
{
	record_in_form(out, below(sizeof CODE_FORMS / sizeof *CODE_FORMS), static_cast<unsigned>(serial & 0xffff));
}

// Records whose codes have 400 significant digits, which read as
// ffffffff, each starting with the digits of a drawn code. The records
// that --select 1 would pick keep their code, written in 400 digits of
// which all but the last eight are leading zeros.
void long_digits_record(std::string &out, uint64_t)
{
	static const char digits[] = "0123456789abcdef";
	constexpr size_t WIDTH = 400;
	char code[16];
	const unsigned drawn = code_of_rank(draw_rank());
	out += "minor=0x";
	if (in_one_percent(drawn)) {
		snprintf(code, sizeof code, "%08x", drawn);
		out.append(WIDTH - 8, '0');
		out += code;
	} else {
		snprintf(code, sizeof code, "%x", drawn);
		out += code;
		for (size_t n = strlen(code); n < WIDTH; n++)
			out += digits[below(16)];
	}
	out += '\n';
}

// Tiny records, every other one selected by --select 1: the selected ones
// take a code it names, the others a drawn code it does not name.
void alternating_record(std::string &out, uint64_t serial)
{
	const std::vector<unsigned> &picked = one_percent_codes();
	unsigned code = picked[below(static_cast<uint32_t>(picked.size()))];
	if (serial % 2 != 0)
		do
			code = code_of_rank(draw_rank());
		while (in_one_percent(code));
	char line[32];
	snprintf(line, sizeof line, "minor=0x%x\n", code);
	out += line;
}

// Tiny records whose codes are above 0xffff, where the code tables end:
// a drawn code with a few random digits above it. The records that
// --select 1 would pick keep their code.
void wide_code_record(std::string &out, uint64_t)
{
	unsigned code = code_of_rank(draw_rank());
	if (!in_one_percent(code))
		code += (1 + below(0xffff)) << 16;
	char line[32];
	snprintf(line, sizeof line, "minor=0x%x\n", code);
	out += line;
}

// Records whose body lines are 510 to 512 bytes, or twice that, long.
void long_lines_record(std::string &out, uint64_t)
{
	static const size_t lengths[] = {510, 511, 512, 1021, 1022, 1023, 1533};
	record_start(out);
	for (uint32_t n = 1 + below(4); n > 0; n--) {
		out.append(lengths[below(7)], 'l');
		out += '\n';
	}
}

struct shape {
	const char *name;
	bool header_only;	// the whole listing is header: no header end
	void (*unit)(std::string &out, uint64_t serial);
};

const shape shapes[] = {
	{"generated", false, record},
	{"semicolons", true, semicolon_line},
	{"semicolons18", true, semicolon18_line},
	{"short_header", true, short_header_line},
	{"prefixes", false, prefix_record},
	{"pieces", false, piece_record_line},
	{"tiny", false, tiny_record},
	{"padded", false, padded_record},
	{"counting", false, counting_record},
	{"mixed", false, mixed_record},
	{"long_codes", false, long_code_record},
	{"empty_lines", false, empty_lines_record},
	{"crlf", false, crlf_record},
	{"near_misses", false, near_miss_record},
	{"code_forms", false, code_forms_record},
	{"long_lines", false, long_lines_record},
	{"widths", false, widths_record},
	{"forms", false, forms_record},
	{"counting_forms", false, counting_forms_record},
	{"long_digits", false, long_digits_record},
	{"alternating", false, alternating_record},
	{"wide_codes", false, wide_code_record},
};

const shape *find_shape(const char *name)
{
	for (const shape &s : shapes)
		if (strcmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

// Makes the listing a megabyte at a time and hands each chunk on.
template <typename Sink>
bool make_listing(const shape &form, unsigned long long size, uint64_t seed, Sink sink)
{
	rng_state = seed * 0x9E3779B97F4A7C15ULL + 1;
	std::string out;
	if (!form.header_only) {
		out = "trace listing, generated\nsystem: bench node\n";
		for (int i = 0; i < 18; i++)
			out += "  setting " + std::to_string(i) + " = " + std::to_string(below(100000)) + "\n";
		out += std::string(40, ';') + "\n";
		out += "  (records follow)\n";
	}
	unsigned long long written = 0;
	for (uint64_t serial = 0; written < size; serial++) {
		form.unit(out, serial);
		if (out.size() >= (1 << 20) || written + out.size() >= size) {
			size_t n = out.size();
			if (written + n > size)
				n = static_cast<size_t>(size - written);
			if (!sink(out.data(), n))
				return false;
			written += n;
			out.clear();
		}
	}
	return true;
}

} // namespace

std::string generate_listing(size_t size, uint64_t seed, const char *shape_name)
{
	std::string listing;
	const shape *form = find_shape(shape_name);
	if (form == nullptr)
		return listing;
	make_listing(*form, size, seed, [&](const char *data, size_t n) {
		listing.append(data, n);
		return true;
	});
	return listing;
}

std::vector<std::string> listing_shapes()
{
	std::vector<std::string> names;
	for (const shape &s : shapes)
		names.push_back(s.name);
	return names;
}

// Takes ranks from the most common down while they still fit the share.
std::string selection_for(double percent, double *actual_percent)
{
	double left = percent / 100;
	std::string param;
	for (int r = 0; r < DISTINCT_CODES; r++) {
		if (weight(r) > left + 1e-12)
			continue;
		left -= weight(r);
		char code[16];
		snprintf(code, sizeof code, "%sx%x", param.empty() ? "" : ",", code_of_rank(r));
		param += code;
	}
	*actual_percent = percent - left * 100;
	return param;
}

#ifndef LISTING_GENERATOR_NO_MAIN

const char usage_text[] =
	"usage: generate_listing [-s SEED] [--shape NAME] SIZE\n"
	"       generate_listing --shapes | --select PERCENT | --help\n"
	"\n"
	"Writes a trace listing of about SIZE bytes on standard output, the same\n"
	"for the same SEED (1 by default), of the generated shape unless NAME\n"
	"says another.\n"
	"\n"
	"  --shapes            the names of the shapes, one a line\n"
	"  --select PERCENT    codes that select about that share of the records,\n"
	"                      as one kvtsel parameter; the share on standard error\n"
	"  --help              this text\n";

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		fputs(usage_text, stdout);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	if (argc == 3 && strcmp(argv[1], "--select") == 0) {
		double actual;
		printf("%s\n", selection_for(atof(argv[2]), &actual).c_str());
		fprintf(stderr, "selects %.2f%% of the records\n", actual);
		return 0;
	}
	if (argc == 2 && strcmp(argv[1], "--shapes") == 0) {
		for (const shape &s : shapes)
			printf("%s\n", s.name);
		return 0;
	}
	uint64_t seed = 1;
	const shape *form = &shapes[0];
	int i = 1;
	for (; i + 2 < argc + 1 && argv[i][0] == '-'; i += 2) {
		if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
			seed = strtoull(argv[i + 1], nullptr, 10);
		} else if (strcmp(argv[i], "--shape") == 0 && i + 1 < argc) {
			form = find_shape(argv[i + 1]);
			if (form == nullptr) {
				fprintf(stderr, "generate_listing: no shape %s (see --shapes)\n", argv[i + 1]);
				return 2;
			}
		} else {
			break;
		}
	}
	if (argc != i + 1) {
		fputs(usage_text, stderr);
		return 2;
	}
	bool ok = make_listing(*form, strtoull(argv[i], nullptr, 10), seed, [](const char *data, size_t n) {
		return fwrite(data, 1, n, stdout) == n;
	});
	return ok && fflush(stdout) == 0 ? 0 : 1;
}

#endif
