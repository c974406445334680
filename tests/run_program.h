// Starts the built kvtsel with given parameters and standard streams, and
// collects what it writes, its status and its peak memory.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

inline const std::string BANNER =
	";TAVREK: KVT selection utility, version 0.2\n"
	";kvtsel: the header, an empty line, then the selected records\n";
inline const std::string USAGE =
	"Required parameters are the minor codes of interest.\n"
	"Each code is entered in decimal by default.\n"
	"An 'x' anywhere in a parameter means that parameter is hex.\n"
	"You may enter as many codes as you want.\n"
	"You may enter a range of codes by using smaller-larger syntax.\n"
	"The letter 'q' anywhere in the parameters will cause the first\n"
	"few minor codes which are not used to be written to STDERR\n"
	"Redirect STDIN and STDOUT to use files.\n";
// a header-end line
inline const std::string H = ";;;;;;;;;;;;;;;;;;;\n";


enum class in_kind {
	file,	// the given text, from a file
	directory,
	endless_pipe,	// a pipe whose writer never closes
	long_line,	// a pipe fed `generated` bytes of 'a', no line end
};

enum class out_kind {
	file,	// collected whole
	full,	// /dev/full
	closed,
	broken_pipe,	// a pipe with no reader
	early_close,	// a pipe whose reader takes `read_limit` bytes and leaves
	counted,	// a pipe whose bytes are counted, not kept
};

struct run_options {
	in_kind in = in_kind::file;
	out_kind out = out_kind::file;
	size_t generated = 0;
	size_t read_limit = 0;
	int timeout_ms = 10000;
	// SIGPIPE and SIGXFSZ ignored, so that a write fails with EPIPE or
	// EFBIG instead of ending kvtsel.
	bool signals_ignored = false;
	size_t file_size_limit = 0;	// RLIMIT_FSIZE in bytes; 0: none
};

struct outcome {
	std::string out, err;	// out: for counted output, its first bytes only
	int status;	// exit status, or 128 + signal
	size_t out_bytes;
	size_t out_not_a;	// counted output: bytes other than 'a'
	long peak_kb;
	double seconds;
	bool out_seen;	// whether `out` shows what the child wrote (its start, on a pipe)
	long in_read;	// how much of a file input the child read; -1 for others
};

// KVTSEL_WRAPPER, when set, is a command put in front (valgrind, say).
outcome run(std::vector<std::string> args, const std::string &input, run_options options = {});

// Starts kvtsel with the given descriptors as its standard streams, as a
// shell starts it, and returns its process id without waiting for it.
pid_t start_kvtsel(std::vector<std::string> args, int in_fd, int out_fd, int err_fd);

// Runs kvtsel with the given descriptors as its standard streams and waits
// for it; returns its status as run() does. Its CPU time, user and
// system, goes to *cpu_seconds when asked for.
int run_on_fds(std::vector<std::string> args, int in_fd, int out_fd, int err_fd,
               double *cpu_seconds = nullptr, int timeout_ms = 10000);

// The whole content of a file; empty when it cannot be read.
std::string file_text(const std::string &name);
