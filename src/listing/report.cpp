#include "listing/report.h"

#include <cstring>

#include "listing/used_codes.h"
#include "streams/streams.h"

namespace {

// Writes " 0x" and the code in lower-case hex without leading zeros at
// line + len; returns the new length. The caller leaves room for it.
size_t append_code(char *line, size_t len, int code)
{
	static const char hex[] = "0123456789abcdef";
	char digits[MAX_CODE_DIGITS];
	size_t n = 0;
	for (unsigned v = static_cast<unsigned>(code); n == 0 || v != 0; v >>= 4)
		digits[n++] = hex[v & 0xf];
	memcpy(line + len, " 0x", 3);
	len += 3;
	while (n > 0)
		line[len++] = digits[--n];
	return len;
}

} // namespace

void report_unused_codes()
{
	if (unused_to_show <= 0)
		return;
	// Built whole and written once, so that it stays one line.
	char line[REPORT_LINE_SIZE];
	size_t len = sizeof REPORT_HEADING - 1;
	memcpy(line, REPORT_HEADING, len);
	int room = UNUSED_REPORT_COUNT;	// the line holds no more codes than this
	for (int code = 1; code <= MAX_REPORTED_CODE && unused_to_show > 0 && room > 0; code++) {
		if (code_flag(used_codes, code))
			continue;
		len = append_code(line, len, code);
		unused_to_show--;
		room--;
	}
	line[len++] = '\n';
	write_error(line, len);
}
