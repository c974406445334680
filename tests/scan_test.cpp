#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "listing/scan.h"

namespace {

template <size_t LEN>
const char *naive(const char *from, const char *stop, const char *end, const char *prefix)
{
	for (const char *p = from; p < stop; p++)
		if (static_cast<size_t>(end - p) >= LEN && memcmp(p, prefix, LEN) == 0)
			return p;
	return nullptr;
}

// Random text over the prefix's own bytes, so that near misses abound,
// with whole prefixes planted here and there.
std::string random_text(uint32_t seed, size_t size, const std::string &prefix)
{
	std::string alphabet = prefix + "\n ab";
	std::string s;
	while (s.size() < size) {
		seed = seed * 1103515245u + 12345u;
		if ((seed >> 8) % 97 == 0)
			s += prefix;
		else
			s += alphabet[(seed >> 16) % alphabet.size()];
	}
	return s.substr(0, size);
}

template <size_t LEN>
void agree_everywhere(const char (&prefix)[LEN + 1])
{
	for (uint32_t seed = 1; seed <= 40; seed++) {
		std::string text = random_text(seed, 300 + seed * 13, prefix);
		const char *base = text.data();
		for (size_t from = 0; from < 80; from += 3)
			for (size_t cut = 0; cut < 70; cut += 5) {
				const char *end = base + text.size() - cut;
				for (const char *stop : {end, end - cut / 2, base + from + 64, base + from + 1}) {
					if (stop > end || stop < base + from)
						continue;
					ASSERT_EQ(find_prefix<LEN>(base + from, stop, end, prefix),
					          naive<LEN>(base + from, stop, end, prefix))
						<< "seed " << seed << " from " << from << " cut " << cut;
				}
			}
	}
}

TEST(FindPrefix, AgreesWithANaiveSearch)
{
	agree_everywhere<8>("minor=0x");
	agree_everywhere<19>(";;;;;;;;;;;;;;;;;;;");
}

} // namespace
