#include "driver/driver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "listing/filter.h"
#include "listing/report.h"
#include "selection/selection.h"
#include "streams/streams.h"

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_IO_ERROR = 2;

// The banner belongs to the output format: its version stays as it is,
// whatever the program's own (--version).
const char banner[] =
	";TAVREK: KVT selection utility, version 0.2\n"
	";kvtsel: the header, an empty line, then the selected records\n";

const char usage_text[] =
	"Required parameters are the minor codes of interest.\n"
	"Each code is entered in decimal by default.\n"
	"An 'x' anywhere in a parameter means that parameter is hex.\n"
	"You may enter as many codes as you want.\n"
	"You may enter a range of codes by using smaller-larger syntax.\n"
	"The letter 'q' anywhere in the parameters will cause the first\n"
	"few minor codes which are not used to be written to STDERR\n"
	"Redirect STDIN and STDOUT to use files.\n";

// GNU-shaped: the usage line first, no banner, so that the text reads
// like any other tool's help.
const char help_text[] =
	"Usage: kvtsel CODES... < LISTING > SELECTED\n"
	"Copy a trace listing from standard input to standard output, keeping its\n"
	"header and only the records whose minor code is named.\n"
	"\n"
	"CODES are separated by blanks or commas:\n"
	"  12, 010          one code, in decimal (010 is ten)\n"
	"  x1f, 0x1F, 1fx   one code in hexadecimal: it needs an x anywhere;\n"
	"                   1f without one is code 1, then \"Unable to scan f\"\n"
	"  3-6, x1f-22      every code from the low end to the high end\n"
	"  1,2 3            codes 1, 2 and 3\n"
	"  q                also list a few unused codes on standard error\n"
	"\n"
	"  --help           show this text and exit\n"
	"  --version        show the version and exit\n"
	"\n"
	"The listing comes from standard input only: a file name given as a\n"
	"parameter is read as codes.\n"
	"\n"
	"Exit status: 0 when the whole listing was filtered, 1 when no code was\n"
	"given, 2 when reading standard input or writing standard output failed\n"
	"or both are the same file.\n"
	"\n"
	"See kvtsel(1) for the listing format and every message.\n";

// In the GNU form: name and version, the copyright line of LICENSE, the
// licence by name, no warranty.
const char version_text[] =
	"kvtsel " KVTSEL_VERSION "\n"
	KVTSEL_COPYRIGHT "\n"
	"License ISC: the ISC licence <https://www.isc.org/licenses/>\n"
	"This is free software: you are free to change and redistribute it.\n"
	"There is NO WARRANTY, to the extent permitted by law.\n";

// Named like coreutils' messages, so that in a pipeline of several tools
// the user can tell which one failed.
const char write_failed[] = "kvtsel: error writing standard output: ";
const char read_failed[] = "kvtsel: error reading standard input: ";
const char same_file[] = "kvtsel: input file is output file\n";

// Reports an I/O error on one of the standard streams; errno holds why.
int io_error(const char *what)
{
	const char *reason = strerror(errno);
	write_error_text(what);
	write_error_text(reason);
	write_error("\n", 1);
	return EXIT_IO_ERROR;
}

// The first parameter that is exactly --help or --version, or null.
const char *info_request(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
		if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "--version") == 0)
			return argv[i];
	return nullptr;
}

// --help and --version answer on standard output and read nothing.
bool show_info(const char *request, const output_sink &out)
{
	return strcmp(request, "--version") == 0 ? write_all(out, version_text, sizeof version_text - 1)
	                                         : write_all(out, help_text, sizeof help_text - 1);
}

// Whether descriptor fd is open on the file that st describes.
bool is_open_on(int fd, const struct stat &st)
{
	struct stat fd_st;
	return fstat(fd, &fd_st) == 0 && fd_st.st_dev == st.st_dev && fd_st.st_ino == st.st_ino;
}

// When standard input is also standard output, kvtsel must never read
// back what it writes. Returns true when it would: the output appends, or
// it starts over bytes that are already in the file. Otherwise the output
// starts at or past the file's end, and the listing is what lies before
// that end: in->left is cut to it.
bool reads_back_output(fd_reader *in, int out_fd)
{
	struct stat in_st;
	if (fstat(in->fd, &in_st) != 0 || !S_ISREG(in_st.st_mode) || !is_open_on(out_fd, in_st))
		return false;
	int flags = fcntl(out_fd, F_GETFL);
	off_t out_at = lseek(out_fd, 0, SEEK_CUR);
	if (flags == -1 || (flags & O_APPEND) != 0 || out_at < in_st.st_size)
		return true;
	off_t in_at = lseek(in->fd, 0, SEEK_CUR);
	in->left = in_at >= 0 && in_at < in_st.st_size ? static_cast<uint64_t>(in_st.st_size - in_at) : 0;
	return false;
}

// A listing in a regular file is read only as far as the file reached at
// the start: what is written to it meanwhile, by this run through another
// path to the file (its output, its messages) or by anyone else, is not
// read back. A size of 0 says nothing, as files of procfs and sysfs report
// it and hold more, unless the file is where the messages go: then it was
// empty (< f 2> f), and they must not be read back as the listing.
void read_no_further_than_now(fd_reader *in)
{
	struct stat st;
	if (fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_size <= 0 && !is_open_on(STDERR_FILENO, st)))
		return;
	off_t at = lseek(in->fd, 0, SEEK_CUR);
	uint64_t left = at < 0 ? static_cast<uint64_t>(st.st_size)
	                : at < st.st_size ? static_cast<uint64_t>(st.st_size - at) : 0;
	if (left < in->left)
		in->left = left;
	// Its length is now known: it may be read at any place.
	if (at >= 0)
		in->start = at;
}

enum run_end { RUN_OK, RUN_USAGE, RUN_READ_FAILED, RUN_WRITE_FAILED };

// The phases up to the end of the listing; messages go to standard error
// as they arise, all but those of a failed read or write.
run_end run_phases(int argc, char **argv, const input_source &in, const output_sink &out)
{
	if (const char *request = info_request(argc, argv))
		return show_info(request, out) ? RUN_OK : RUN_WRITE_FAILED;
	if (!write_all(out, banner, sizeof banner - 1))
		return RUN_WRITE_FAILED;
	if (argc < 2) {
		write_error_text(usage_text);
		return RUN_USAGE;
	}
	// Later parameters first, so their messages come first.
	for (int i = argc - 1; i >= 1; i--)
		split_parameter(argv[i]);
	if (code_count == 0) {
		write_error_text("no minor codes specified.\n");
		return RUN_USAGE;
	}
	switch (run_filter(in, out)) {
	case FILTER_READ_FAILED:
		return RUN_READ_FAILED;
	case FILTER_WRITE_FAILED:
		return RUN_WRITE_FAILED;
	case FILTER_DONE:
		break;
	}
	return RUN_OK;
}

} // namespace

int kvtsel_run(int argc, char **argv, const input_source &in, const output_sink &out)
{
	reset_selection();
	reset_used_codes();
	run_end end = run_phases(argc, argv, in, out);
	// Output is closed before the report, and its close may still fail: a
	// file system that writes behind reports a lost write only there. A
	// listing read only in part gets no report, as its unread part may
	// use the codes that the report would name.
	if (end == RUN_READ_FAILED) {
		int status = io_error(read_failed);
		return close_output(out) ? status : io_error(write_failed);
	}
	if (end == RUN_WRITE_FAILED || !close_output(out))
		return io_error(write_failed);
	if (end == RUN_USAGE)
		return EXIT_USAGE;
	report_unused_codes();
	return 0;
}

int kvtsel_main(int argc, char **argv)
{
	fd_reader in{STDIN_FILENO};
	int out_fd = STDOUT_FILENO;
	// Checked before the banner, so that the file is left as it was.
	if (reads_back_output(&in, out_fd)) {
		write_error_text(same_file);
		return EXIT_IO_ERROR;
	}
	read_no_further_than_now(&in);
	// The listing is read once from start to end: a file not yet in the
	// page cache is then read ahead further. On a pipe this does nothing.
	(void)posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	return kvtsel_run(argc, argv, fd_input(&in), fd_output(&out_fd));
}
