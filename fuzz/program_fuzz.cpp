// Parameters and a listing, run through the program's entry point on
// in-memory streams with reads and writes of varying sizes. Standard
// output, standard error and the exit status must equal, byte for byte,
// what the plain model of the whole program gives; and the listing must be
// read to its end when the filter runs, and not at all when it does not.
//
// Input: a count byte (the number of parameters, taken modulo 5), two bytes
// that choose the read and write sizes, then the parameters, each ended by
// a NUL, then the listing. A parameter keeps at most MAX_PARAMETER bytes, so
// that the model's plain searches stay fast; --help and --version are left
// out, the model does not know them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program_model.h"
#include "program_model_run.h"
#include "run_in_process.h"

namespace {

constexpr size_t HEADER_SIZE = 3;
constexpr unsigned MAX_PARAMETERS = 4;
constexpr size_t MAX_PARAMETER = 24;
const char *const NOT_MODELLED[] = {"--help", "--version"};

struct framed_input {
	std::vector<std::string> args;
	std::string listing;
	uint32_t seed;
};

framed_input unframe(const uint8_t *data, size_t size)
{
	framed_input f;
	unsigned count = data[0] % (MAX_PARAMETERS + 1);
	f.seed = uint32_t{data[1]} << 8 | data[2];
	size_t at = HEADER_SIZE;
	for (unsigned i = 0; i < count && at < size; i++) {
		const void *nul = memchr(data + at, '\0', size - at);
		size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
		size_t len = end - at < MAX_PARAMETER ? end - at : MAX_PARAMETER;
		f.args.emplace_back(reinterpret_cast<const char *>(data + at), len);
		at = end + 1;
	}
	if (at < size)
		f.listing.assign(reinterpret_cast<const char *>(data + at), size - at);
	return f;
}

bool is_modelled(const std::vector<std::string> &args)
{
	for (const std::string &a : args)
		for (const char *word : NOT_MODELLED)
			if (a == word)
				return false;
	return true;
}

// Says where two streams part, then stops the run.
void compare(const char *what, const std::string &got, const std::string &want)
{
	if (got == want)
		return;
	size_t i = 0;
	while (i < got.size() && i < want.size() && got[i] == want[i])
		i++;
	fprintf(stderr, "%s differs at byte %zu of %zu (model: %zu)\n", what, i, got.size(), want.size());
	fprintf(stderr, "program: %s\nmodel:   %s\n", got.substr(i, 80).c_str(), want.substr(i, 80).c_str());
	abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < HEADER_SIZE)
		return 0;
	framed_input f = unframe(data, size);
	if (!is_modelled(f.args))
		return 0;
	program_model::program_result want = run_model(f.args, f.listing);
	program_model::program_result got = in_process::run(f.args, f.listing, f.seed);
	compare("standard error", got.err, want.err);
	compare("standard output", got.out, want.out);
	if (got.status != want.status || got.input_read != want.input_read) {
		fprintf(stderr, "status %d, model %d; listing bytes read %zu, model %zu\n", got.status,
		        want.status, got.input_read, want.input_read);
		abort();
	}
	return 0;
}
