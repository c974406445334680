#include "listing/report.h"

#include <cstdio>
#include <cstring>

#include "driver/streams.h"
#include "listing/filter.h"
#include "selection/selection.h"

void report_unused_codes()
{
	if (unused_to_show == 0)
		return;
	// Heading, at most eight " 0xffff" and the line end: the line is
	// built whole and written once.
	char line[64];
	size_t len = 0;
	static const char heading[] = "A few unused minor codes are";
	memcpy(line, heading, sizeof heading - 1);
	len += sizeof heading - 1;
	for (int code = 1; code <= 65535 && unused_to_show > 0; code++) {
		if (used_codes[code >> 3] & (1u << (code & 7)))
			continue;
		len += static_cast<size_t>(snprintf(line + len, sizeof line - len, " 0x%x", code));
		unused_to_show--;
	}
	line[len++] = '\n';
	write_error(line, len);
}
