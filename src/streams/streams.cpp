#include "streams/streams.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

ssize_t read_fd(void *context, char *buf, size_t len)
{
	return read(*static_cast<int *>(context), buf, len);
}

ssize_t write_fd(void *context, const struct iovec *iov, int count)
{
	return writev(*static_cast<int *>(context), iov, count);
}

int stderr_fd = STDERR_FILENO;
const output_sink stderr_sink{write_fd, &stderr_fd};

void write_to_stderr(const char *buf, size_t len) { (void)write_all(stderr_sink, buf, len); }

} // namespace

input_source fd_input(int *fd) { return input_source{read_fd, fd}; }

output_sink fd_output(int *fd) { return output_sink{write_fd, fd}; }

void (*error_writer)(const char *buf, size_t len) = write_to_stderr;

bool write_all(const output_sink &out, const char *buf, size_t len)
{
	while (len > 0) {
		iovec piece{const_cast<char *>(buf), len};
		ssize_t n = out.write(out.context, &piece, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		// write(2) takes at most what it was given: 0 < n <= len.
		buf += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

void write_error(const char *buf, size_t len) { error_writer(buf, len); }

void write_error_text(const char *text) { write_error(text, strlen(text)); }
