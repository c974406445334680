// Writes a deterministic, realistic trace listing of about SIZE bytes:
// a header, then records whose codes follow a skewed distribution over a
// few hundred values, with data lines of 40 to 150 bytes and now and then
// one longer than 511.
//
//   generate_listing [-s SEED] SIZE      the listing, on standard output
//   generate_listing --select PERCENT    codes that select about that share
//                                        of the records, as one parameter
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Makes the listing a megabyte at a time and hands each chunk on.
template <typename Sink>
bool make_listing(unsigned long long size, uint64_t seed, Sink sink)
{
	rng_state = seed * 0x9E3779B97F4A7C15ULL + 1;
	std::string out = "trace listing, generated\nsystem: bench node\n";
	for (int i = 0; i < 18; i++)
		out += "  setting " + std::to_string(i) + " = " + std::to_string(below(100000)) + "\n";
	out += std::string(40, ';') + "\n";
	out += "  (records follow)\n";
	unsigned long long written = 0;
	for (uint64_t serial = 0; written < size; serial++) {
		record(out, serial);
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

std::string generate_listing(size_t size, uint64_t seed)
{
	std::string listing;
	make_listing(size, seed, [&](const char *data, size_t n) {
		listing.append(data, n);
		return true;
	});
	return listing;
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

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--select") == 0) {
		double actual;
		printf("%s\n", selection_for(atof(argv[2]), &actual).c_str());
		fprintf(stderr, "selects %.2f%% of the records\n", actual);
		return 0;
	}
	uint64_t seed = 1;
	int i = 1;
	if (argc == 4 && strcmp(argv[1], "-s") == 0) {
		seed = strtoull(argv[2], nullptr, 10);
		i = 3;
	}
	if (argc != i + 1) {
		fprintf(stderr, "usage: generate_listing [-s SEED] SIZE | --select PERCENT\n");
		return 2;
	}
	bool ok = make_listing(strtoull(argv[i], nullptr, 10), seed, [](const char *data, size_t n) {
		return fwrite(data, 1, n, stdout) == n;
	});
	return ok && fflush(stdout) == 0 ? 0 : 1;
}

#endif
