#include "streams/streams.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits until fd is ready for `events`, after it said it was not. A
// signal that cuts the wait short only means looking again. Returns false
// with errno set when poll itself fails.
bool wait_until_ready(int fd, short events)
{
	pollfd p{fd, events, 0};
	return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

bool not_ready(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

ssize_t read_fd(void *context, char *buf, size_t len)
{
	auto *r = static_cast<fd_reader *>(context);
	if (len > r->left)
		len = static_cast<size_t>(r->left);
	if (len == 0)
		return 0;
	ssize_t n;
	while (not_ready(n = read(r->fd, buf, len)))
		if (!wait_until_ready(r->fd, POLLIN))
			return -1;
	if (n > 0) {
		r->left -= static_cast<uint64_t>(n);
		r->taken += static_cast<uint64_t>(n);
	}
	return n;
}

uint64_t length_of(void *context)
{
	auto *r = static_cast<fd_reader *>(context);
	return r->taken + r->left;
}

ssize_t read_fd_at(void *context, char *buf, size_t len, uint64_t at)
{
	auto *r = static_cast<fd_reader *>(context);
	const uint64_t length = length_of(context);
	if (at >= length)
		return 0;
	if (len > length - at)
		len = static_cast<size_t>(length - at);
	ssize_t n;
	do
		n = pread(r->fd, buf, len, static_cast<off_t>(static_cast<uint64_t>(r->start) + at));
	while (n < 0 && errno == EINTR);
	return n;
}

bool move_fd_to(void *context, uint64_t at)
{
	auto *r = static_cast<fd_reader *>(context);
	const uint64_t length = length_of(context);
	if (lseek(r->fd, static_cast<off_t>(static_cast<uint64_t>(r->start) + at), SEEK_SET) < 0)
		return false;
	r->taken = at;
	r->left = at < length ? length - at : 0;
	return true;
}

ssize_t write_fd(void *context, const struct iovec *iov, int count)
{
	int fd = *static_cast<int *>(context);
	ssize_t n;
	while (not_ready(n = writev(fd, iov, count)))
		if (!wait_until_ready(fd, POLLOUT))
			return -1;
	return n;
}

// Linux releases the descriptor even when close fails: never retried.
int close_fd(void *context) { return close(*static_cast<int *>(context)); }

// Terminals, and other character devices, may give more after an end of
// input; files and pipes never do.
bool may_give_more_after_end(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

int stderr_fd = STDERR_FILENO;
const output_sink stderr_sink{write_fd, &stderr_fd};

void write_to_stderr(const char *buf, size_t len) { (void)write_all(stderr_sink, buf, len); }

} // namespace

input_source fd_input(fd_reader *reader)
{
	input_source in{read_fd, reader, may_give_more_after_end(reader->fd)};
	if (reader->start >= 0 && reader->left != UINT64_MAX) {
		in.read_at = read_fd_at;
		in.length = length_of;
		in.move_to = move_fd_to;
	}
	return in;
}

output_sink fd_output(int *fd) { return output_sink{write_fd, fd, close_fd}; }

bool close_output(const output_sink &out) { return out.close == nullptr || out.close(out.context) == 0; }

void (*error_writer)(const char *buf, size_t len) = write_to_stderr;

bool write_pieces(const output_sink &out, struct iovec *iov, int count)
{
	while (count > 0) {
		ssize_t n = out.write(out.context, iov, count);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		// A write takes at most what it was given: 0 < n <= the pieces' total.
		size_t done = static_cast<size_t>(n);
		while (count > 0 && done >= iov->iov_len) {
			done -= iov->iov_len;
			iov++;
			count--;
		}
		if (count > 0) {
			iov->iov_base = static_cast<char *>(iov->iov_base) + done;
			iov->iov_len -= done;
		}
	}
	return true;
}

bool write_all(const output_sink &out, const char *buf, size_t len)
{
	iovec piece{const_cast<char *>(buf), len};
	return len == 0 || write_pieces(out, &piece, 1);
}

void write_error(const char *buf, size_t len) { error_writer(buf, len); }

void write_error_text(const char *text) { write_error(text, strlen(text)); }
