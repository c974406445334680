/*
 * Messages go through error_writer, which by default ends in write_all, a loop that runs until the
 * bytes are out or a write fails.
 */
#include "driver/streams.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

void write_to_stderr(const char *buf, size_t len) { (void)write_all(STDERR_FILENO, buf, len); }

} // namespace

void (*error_writer)(const char *buf, size_t len) = write_to_stderr;

bool write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		// After 3 of 10 bytes, the next write starts at byte 3 with 7 left.
		buf += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

void write_error(const char *buf, size_t len) { error_writer(buf, len); }

void write_error_text(const char *text) { write_error(text, strlen(text)); }
