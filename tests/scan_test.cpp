#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "listing/scan.h"

namespace {

// Random text over the prefix's own bytes and a few others, so that near
// misses abound, with whole prefixes planted here and there; with
// long_lines, line ends are rare, so that lines run past many cuts.
std::string random_text(uint32_t seed, size_t size, const std::string &prefix, bool long_lines)
{
	std::string alphabet = prefix + (long_lines ? " ab" : "\n ab");
	std::string s;
	while (s.size() < size) {
		seed = seed * 1103515245u + 12345u;
		if ((seed >> 8) % 97 == 0)
			s += prefix;
		else if (long_lines && (seed >> 8) % 1499 == 1)
			s += '\n';
		else
			s += alphabet[(seed >> 16) % alphabet.size()];
	}
	return s.substr(0, size);
}

// Where pieces start in text, which starts a line: after a line end, and
// every 511 bytes into a line, counted as the plain model counts.
std::vector<bool> piece_starts(const std::string &text)
{
	std::vector<bool> starts(text.size() + 1);
	size_t in_piece = 0;
	for (size_t i = 0; i <= text.size(); i++) {
		starts[i] = in_piece == 0;
		if (i < text.size() && (++in_piece == PIECE_MAX || text[i] == '\n'))
			in_piece = 0;
	}
	return starts;
}

// How far from p the next cut of p's line stands, as find_candidates
// wants it: 0 where a piece starts.
size_t cut_from(const std::string &text, size_t p)
{
	std::vector<bool> starts = piece_starts(text);
	size_t back = 0;
	while (!starts[p - back])
		back++;
	return back == 0 ? 0 : PIECE_MAX - back;
}

// Every candidate find_candidates reports from [from, stop), walking on
// from where each call stopped, as a list of positions.
template <const line_prefix &P>
std::vector<size_t> all_candidates(const std::string &text, size_t from, size_t stop, size_t end)
{
	const std::string buffer = "\n" + text;	// text starts a line
	const char *base = buffer.data() + 1;
	std::vector<size_t> found;
	uint64_t masks[CHUNK_GROUPS];
	const char *p = base + from;
	size_t cut = cut_from(text, from);
	while (p < base + stop) {
		const char *reached;
		uint64_t summary = find_candidates<P>(p, base + stop, base + end, masks, &reached, &cut);
		EXPECT_LE(cut, PIECE_MAX);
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

// A candidate: a piece starts there, the first and last bytes match, and
// all of it fits.
template <const line_prefix &P>
std::vector<size_t> naive_candidates(const std::string &text, size_t from, size_t stop, size_t end)
{
	std::vector<bool> starts = piece_starts(text);
	std::vector<size_t> found;
	for (size_t p = from; p < stop && p + P.len <= end; p++)
		if (starts[p] && text[p] == P.text[0] && text[p + P.len - 1] == P.text[P.len - 1])
			found.push_back(p);
	return found;
}

// Near misses of the bytes compared, candidates packed closer than
// a group, lines short and long, texts long enough for many chunks,
// searches that start inside a piece, and every way of ending: at stop,
// at end, and a prefix cut by end.
template <const line_prefix &P>
void agree_everywhere(const char *near_miss)
{
	const std::string prefix(P.text, P.len);
	for (uint32_t seed = 1; seed <= 16; seed++) {
		std::string text = random_text(seed, seed % 3 == 0 ? 100000 + seed * 7 : 200 + seed * 131,
		                               seed % 2 ? prefix : near_miss, seed % 4 >= 2);
		for (size_t from : {size_t{0}, size_t{1}, size_t{63}, size_t{100}, size_t{511}, size_t{1500}})
			for (size_t cut : {size_t{0}, size_t{3}, size_t{7}, size_t{8}, size_t{64}}) {
				size_t end = text.size() - cut;
				for (size_t stop : {end, end - cut / 2, from + 65, from + 1}) {
					if (stop > end || stop <= from)
						continue;
					ASSERT_EQ(all_candidates<P>(text, from, stop, end), naive_candidates<P>(text, from, stop, end))
						<< "seed " << seed << " from " << from << " cut " << cut << " stop " << stop
						<< " level " << scan_level;
				}
			}
	}
}

TEST(FindCandidates, AgreeWithANaiveSearchAtEveryLevel)
{
	const scan_kind best = scan_level;
	for (int level = SCAN_PLAIN; level <= best; level++) {
		scan_level = static_cast<scan_kind>(level);
		agree_everywhere<RECORD_START>("m n    x");
		agree_everywhere<HEADER_END>("; ;               ;");
	}
	scan_level = best;
}

} // namespace
