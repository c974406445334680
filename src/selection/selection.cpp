#include "selection/selection.h"

#include <algorithm>
#include <cstring>

#include "streams/streams.h"
#include "selection/number.h"

int32_t codes[MAX_CODES];
int code_count;
int unused_to_show;

// Beside the ordered table: a flag for each code that a code table holds,
// and the other codes sorted, so that a lookup never walks the whole table.
code_table small_code_flags;
int other_count;

namespace {

// Never fuller than codes[], which add_code keeps within MAX_CODES.
int32_t other_codes[MAX_CODES];
bool refusal_reported;


void insert_other(int32_t code)
{
	int32_t *at = std::lower_bound(other_codes, other_codes + other_count, code);
	std::memmove(at + 1, at, static_cast<size_t>(other_codes + other_count - at) * sizeof *at);
	*at = code;
	other_count++;
}

void report_refusal()
{
	if (refusal_reported)
		return;
	refusal_reported = true;
	write_error_text("too many minor codes, only 1000 are kept\n");
}

void report_unscanned(const char *lead, const char *rest, size_t len, bool line_end)
{
	write_error_text(lead);
	write_error(rest, len);
	if (line_end)
		write_error("\n", 1);
}

// Adds low..high one by one; stops at the first code the full table refuses.
void add_range(int32_t low, int32_t high)
{
	// A full table holds fewer codes than such a range: one must be refused.
	if (code_count == MAX_CODES && int64_t{high} - low >= MAX_CODES) {
		report_refusal();
		return;
	}
	for (int64_t code = low; code <= high; code++)
		if (!add_code(static_cast<int32_t>(code)))
			return;
}

// Drops every q, Q, x and X, closing up the rest; notes what they asked for.
size_t strip_letters(char *token, size_t len, int *base)
{
	size_t kept = 0;
	*base = 10;
	for (size_t i = 0; i < len; i++) {
		char c = token[i];
		if (c == 'q' || c == 'Q')
			unused_to_show = UNUSED_REPORT_COUNT;
		else if (c == 'x' || c == 'X')
			*base = 16;
		else
			token[kept++] = c;
	}
	return kept;
}

} // namespace

bool is_other_selected(int32_t code) { return std::binary_search(other_codes, other_codes + other_count, code); }

bool add_code(int32_t value)
{
	if (is_selected(value))
		return true;
	if (code_count == MAX_CODES) {
		report_refusal();
		return false;
	}
	codes[code_count++] = value;
	if (has_code_flag(value))
		set_code_flag(small_code_flags, value);
	else
		insert_other(value);
	return true;
}

void parse_code_token(char *token, size_t len)
{
	int base;
	len = strip_letters(token, len, &base);
	size_t pos = 0;
	while (pos < len) {
		int32_t low;
		size_t taken;
		if (!read_number(token + pos, len - pos, base, &low, &taken)) {
			report_unscanned("Unable to scan ", token + pos, len - pos, true);
			return;
		}
		pos += taken;
		if (pos < len && token[pos] == '-') {
			int32_t high;
			if (!read_number(token + pos + 1, len - pos - 1, base, &high, &taken)) {
				report_unscanned("unable to scan remainder of parameter ",
				                 token + pos, len - pos, false);
				return;
			}
			pos += 1 + taken;
			add_range(low, high);
		} else {
			(void)add_code(low);
		}
	}
}

void split_parameter(char *parameter)
{
	char *rest = parameter;
	for (;;) {
		// At most up to the terminator, which is then not overwritten.
		size_t len = strcspn(rest, " ,");
		bool separated = rest[len] != '\0';
		rest[len] = '\0';
		parse_code_token(rest, len);
		if (!separated)
			return;
		rest += len + 1;
	}
}

void reset_selection()
{
	code_count = 0;
	unused_to_show = 0;
	other_count = 0;
	refusal_reported = false;
	std::memset(small_code_flags, 0, sizeof small_code_flags);
}
