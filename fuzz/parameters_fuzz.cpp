// Arbitrary bytes, split at NUL into parameters, parsed into the selection
// set as the program does. Checks the set's invariants and that every
// message written is one of the program's own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "streams/streams.h"
#include "selection/selection.h"

namespace {

std::vector<std::string> chunks;

// Keeps each write as its own chunk, because check_messages tells lead, text and line end apart by
// these boundaries.
void capture(const char *buf, size_t len) { chunks.emplace_back(buf, len); }

void check(bool ok)
{
	if (!ok)
		abort();
}

const std::string UNSCANNED = "Unable to scan ";
const std::string REMAINDER = "unable to scan remainder of parameter ";
const std::string REFUSED = "too many minor codes, only 1000 are kept\n";

bool is_token_text(const std::string &rest)
{
	return !rest.empty() && rest.find_first_of(" ,qQxX") == std::string::npos;
}

// Messages arrive as a lead, then the token's rest, then (mostly) a line end.
void check_messages()
{
	bool refused = false;
	for (size_t i = 0; i < chunks.size(); i++) {
		if (chunks[i] == REFUSED) {
			// However many codes are turned away, one input may give this message only once.
			check(!refused);
			refused = true;
		} else if (chunks[i] == UNSCANNED) {
			// Lead, text and line end are three chunks: i skips two here and the loop's own step
			// the third.
			check(i + 2 < chunks.size() && is_token_text(chunks[i + 1]) && chunks[i + 2] == "\n");
			i += 2;
		} else {
			check(chunks[i] == REMAINDER && i + 1 < chunks.size());
			// No line end is expected here: a lone "\n" chunk next would fail as an unknown
			// message.
			check(is_token_text(chunks[i + 1]) && chunks[i + 1][0] == '-');
			i += 1;
		}
	}
}

void check_set(const std::vector<int32_t> &probes)
{
	check(code_count >= 0 && code_count <= MAX_CODES);
	check(unused_to_show == 0 || unused_to_show == UNUSED_REPORT_COUNT);
	std::vector<int32_t> sorted(codes, codes + code_count);
	std::sort(sorted.begin(), sorted.end());
	check(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
	for (int i = 0; i < code_count; i++)
		check(is_selected(codes[i]));
	for (int32_t probe : probes) {
		bool listed = false;
		for (int i = 0; i < code_count; i++)
			listed = listed || codes[i] == probe;
		// Fails both ways: on a listed code the lookup misses, and on an unlisted one it reports.
		check(listed == is_selected(probe));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string all(reinterpret_cast<const char *>(data), size);
	std::vector<std::string> parameters;
	size_t start = 0;
	// Running to i == size closes the last parameter without a NUL: "a\0b" gives "a" and "b",
	// empty input one empty parameter.
	for (size_t i = 0; i <= size; i++)
		if (i == size || all[i] == '\0') {
			parameters.push_back(all.substr(start, i - start));
			start = i + 1;
		}
	// The selection and chunks are globals that outlive a call, so both are cleared before
	// parsing.
	reset_selection();
	chunks.clear();
	error_writer = capture;
	for (auto it = parameters.rbegin(); it != parameters.rend(); ++it)
		split_parameter(it->data());
	check_messages();
	std::vector<int32_t> probes{0, -1, 1, 65535, 65536, INT32_MIN, INT32_MAX};
	for (size_t i = 0; i + 4 <= size; i += 4) {
		int32_t v;
		memcpy(&v, data + i, 4);
		probes.push_back(v);
		// The first byte of each four also probes a small code, 0 to 255.
		probes.push_back(static_cast<int32_t>(data[i]));
	}
	check_set(probes);
	return 0;
}
