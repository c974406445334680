#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

// Every candidate find_candidates reports from [from, stop), walking on
// from where each call stopped, as a list of positions.
std::vector<size_t> all_candidates(const std::string &text, size_t from, size_t stop, size_t end)
{
	const char *base = text.data();
	std::vector<size_t> found;
	uint64_t masks[CHUNK_GROUPS];
	const char *p = base + from;
	while (p < base + stop) {
		const char *reached;
		uint64_t summary = find_candidates<8>(p, base + stop, base + end, "minor=0x", masks, &reached);
		EXPECT_GT(reached, p) << "no progress at " << (p - base);
		EXPECT_LE(reached, base + stop);
		if (reached <= p)
			break;
		for (size_t g = 0; g < CHUNK_GROUPS; g++) {
			if ((summary >> g & 1) == 0)
				continue;
			EXPECT_NE(masks[g], 0u);
			for (uint64_t mask = masks[g]; mask != 0; mask &= mask - 1) {
				const char *at = p + 64 * g + __builtin_ctzll(mask);
				EXPECT_LT(at, reached);
				found.push_back(static_cast<size_t>(at - base));
			}
		}
		p = reached;
	}
	return found;
}

std::vector<size_t> naive_candidates(const std::string &text, size_t from, size_t stop, size_t end)
{
	std::vector<size_t> found;
	for (size_t p = from; p < stop && p + 8 <= end; p++)
		if (text[p] == 'm' && text[p + 2] == 'n' && text[p + 7] == 'x')
			found.push_back(p);
	return found;
}

void search_both_ways(void (*check)())
{
	const bool had_avx2 = scan_uses_avx2;
	check();
	scan_uses_avx2 = false;
	check();
	scan_uses_avx2 = had_avx2;
}

TEST(FindPrefix, AgreesWithANaiveSearch)
{
	search_both_ways([] {
		agree_everywhere<8>("minor=0x");
		agree_everywhere<19>(";;;;;;;;;;;;;;;;;;;");
	});
}

// Near misses of the three bytes compared, candidates packed closer than
// a group, and texts long enough to use up the groups of one call.
TEST(FindCandidates, AgreeWithANaiveSearch)
{
	search_both_ways([] {
		for (uint32_t seed = 1; seed <= 12; seed++) {
			std::string text = random_text(seed, seed % 3 == 0 ? 100000 + seed * 7 : 200 + seed * 31,
			                               seed % 2 ? "minor=0x" : "m n    x");
			for (size_t from : {size_t{0}, size_t{1}, size_t{63}, size_t{100}})
				for (size_t cut : {size_t{0}, size_t{3}, size_t{7}, size_t{8}, size_t{64}}) {
					size_t end = text.size() - cut;
					for (size_t stop : {end, end - cut / 2, from + 65, from + 1}) {
						if (stop > end || stop <= from)
							continue;
						ASSERT_EQ(all_candidates(text, from, stop, end),
						          naive_candidates(text, from, stop, end))
							<< "seed " << seed << " from " << from << " cut " << cut << " stop " << stop
							<< " avx2 " << scan_uses_avx2;
					}
				}
		}
	});
}

} // namespace
