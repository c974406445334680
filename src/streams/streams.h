// The standard streams, and the small interfaces that let the rest of the
// program read and write them, or anything that behaves like them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

// Where the listing comes from: read up to len bytes into buf, like read(2).
struct input_source {
	ssize_t (*read)(void *context, char *buf, size_t len);
	void *context;
	// Whether a read may give more after one has given an end of input,
	// as a terminal does after Ctrl-D.
	bool more_after_end = false;
	// Where the stream is a regular file of a known length (read no
	// further than it reached at the start), it may also be read at any
	// place, by several threads at once: read_at reads like pread(2), at
	// `at` bytes from the first byte the stream gave, and no further than
	// its length. move_to then leaves the stream at `at`, as if it had been
	// read that far. Null where the stream can only be read in order.
	ssize_t (*read_at)(void *context, char *buf, size_t len, uint64_t at) = nullptr;
	uint64_t (*length)(void *context) = nullptr;
	bool (*move_to)(void *context, uint64_t at) = nullptr;
};

// Where the output goes: write some of the pieces, like writev(2); at
// the end close it, like close(2), which may report a write that failed
// late (a network file system writes behind). No close: nothing to do.
struct output_sink {
	ssize_t (*write)(void *context, const struct iovec *iov, int count);
	void *context;
	int (*close)(void *context) = nullptr;
};

// A descriptor read as a stream, no further than `left` bytes: the listing
// may be only the first part of a file that the output goes to as well.
struct fd_reader {
	int fd;
	uint64_t left = UINT64_MAX;
	// Where the stream started in the file, for a regular file that may
	// be read at any place (left is then exact), or -1.
	int64_t start = -1;
	uint64_t taken = 0;	// how many bytes the reads gave
};

// Streams over descriptors. A descriptor set non-blocking is waited for
// with poll(2) whenever it is not ready, so it reads and writes as if it
// blocked.
input_source fd_input(fd_reader *reader);
output_sink fd_output(int *fd);

// Closes out. Returns false with errno set when the close fails.
bool close_output(const output_sink &out);

// Writes every piece of iov[0..count) to out, going on after partial
// writes and EINTR; the pieces are changed as they are written. A write
// that takes nothing counts as a failure (EIO): going on would spin.
// Returns false with errno set when a write fails.
bool write_pieces(const output_sink &out, struct iovec *iov, int count);

// Writes all of buf to out, retrying partial writes and EINTR. A write
// that takes nothing counts as a failure (EIO): going on would spin.
// Returns false with errno set when a write fails.
bool write_all(const output_sink &out, const char *buf, size_t len);

// Where messages for standard error go; tests may point it elsewhere.
// A failed write to standard error is ignored: there is nowhere left to
// report it.
extern void (*error_writer)(const char *buf, size_t len);

void write_error(const char *buf, size_t len);
void write_error_text(const char *text);
