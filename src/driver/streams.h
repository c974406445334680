// Writing to the standard streams with plain write(2).
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all of buf to fd, retrying partial writes and EINTR.
// Returns false with errno set when a write fails.
bool write_all(int fd, const char *buf, size_t len);

// Where messages for standard error go; tests may point it elsewhere.
// A failed write to standard error is ignored: there is nowhere left to
// report it.
extern void (*error_writer)(const char *buf, size_t len);

void write_error(const char *buf, size_t len);
void write_error_text(const char *text);
