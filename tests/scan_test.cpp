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

// Lines of lengths around PIECE_MAX, one after another, so that they
// start at every offset in a group, and gaps of six to nine groups without
// a line start come at every place in a chunk: the search that takes a
// chunk as having no cut must see each cut that falls, and none that does
// not. Each line's bytes are random over the prefix's own, with the
// prefix at the cut, or a byte before or after it, where the line has one.
template <const line_prefix &P>
void agree_around_a_cut()
{
	const std::string prefix(P.text, P.len);
	std::string text;
	uint32_t seed = 7;
	for (size_t len = PIECE_MAX - 80; len <= PIECE_MAX + 80; len++) {
		std::string line = random_text(seed++, len, prefix, true);
		const size_t at = PIECE_MAX - 1 + len % 3;
		if (at + P.len <= len)
			line.replace(at, P.len, prefix);
		text += line + "\n";
	}
	for (size_t from : {size_t{0}, size_t{1}, size_t{63}, size_t{200}, size_t{4000}})
		ASSERT_EQ(all_candidates<P>(text, from, text.size(), text.size()),
		          naive_candidates<P>(text, from, text.size(), text.size()))
			<< "from " << from << " level " << scan_level;
}

// A long line among short ones, starting `before` bytes before the end
// of the first chunk, with the prefix at its cut or a byte either side:
// the cut falls in the next chunk before its first line start, or at the
// first chunk's very end after groups without a line start.
template <const line_prefix &P>
void agree_at_a_chunks_end()
{
	const std::string prefix(P.text, P.len);
	const size_t chunk = CHUNK_GROUPS * 64;
	const std::string short_line = std::string(49, ' ') + "\n";
	for (size_t before : {1, 2, 63, 64, 65, 447, 448, 449, 511, 512, 513, 575, 576, 700})
		for (size_t len : {PIECE_MAX + P.len, PIECE_MAX + P.len + 1, size_t{574}, size_t{575}, size_t{576}, size_t{1100}})
			for (size_t at : {PIECE_MAX - 1, PIECE_MAX, PIECE_MAX + 1}) {
				std::string text(chunk - before, ' ');
				for (size_t i = short_line.size() - 1; i < text.size(); i += short_line.size())
					text[i] = '\n';
				text.back() = '\n';
				std::string line(len, ' ');
				line.replace(at, P.len, prefix);
				text += line + "\n";
				while (text.size() < 3 * chunk)
					text += short_line;
				ASSERT_EQ(all_candidates<P>(text, 0, text.size(), text.size()),
				          naive_candidates<P>(text, 0, text.size(), text.size()))
					<< "line of " << len << " starting " << before << " before the chunk's end, prefix at "
					<< at << ", level " << scan_level;
			}
}

TEST(FindCandidates, AgreeWithANaiveSearchForLinesAboutAPieceLong)
{
	const scan_kind best = scan_level;
	for (int level = SCAN_PLAIN; level <= best; level++) {
		scan_level = static_cast<scan_kind>(level);
		agree_around_a_cut<RECORD_START>();
		agree_around_a_cut<HEADER_END>();
		agree_at_a_chunks_end<RECORD_START>();
		agree_at_a_chunks_end<HEADER_END>();
	}
	scan_level = best;
}

} // namespace
