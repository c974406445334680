// A fuzz target's entry point run once on each file named, and on every
// file in each folder named, without libFuzzer. Built in every test build,
// so that the seed corpora are regression tests on every compiler.
//
//   NAME_replay FILE_OR_FOLDER...
//
// A target stops the run with abort() when a check fails. Each input gets a
// buffer of exactly its size, as under libFuzzer, so that the sanitizer
// build catches a read past its end. Finding no input at all is a failure:
// a corpus folder that moved must not pass as an empty one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

// The files to replay, each folder's in name order so that runs compare.
std::vector<fs::path> inputs_of(int argc, char **argv)
{
	std::vector<fs::path> inputs;
	for (int i = 1; i < argc; i++) {
		if (!fs::is_directory(argv[i])) {
			inputs.emplace_back(argv[i]);
			continue;
		}
		std::vector<fs::path> folder;
		for (const fs::directory_entry &e : fs::directory_iterator(argv[i]))
			if (e.is_regular_file())
				folder.push_back(e.path());
		std::sort(folder.begin(), folder.end());
		inputs.insert(inputs.end(), folder.begin(), folder.end());
	}
	return inputs;
}

bool replay(const fs::path &file)
{
	std::error_code error;
	size_t size = fs::file_size(file, error);
	std::unique_ptr<uint8_t[]> data(new uint8_t[error ? 0 : size]);
	std::ifstream in(file, std::ios::binary);
	if (error || !in.read(reinterpret_cast<char *>(data.get()), static_cast<std::streamsize>(size))) {
		fprintf(stderr, "%s: cannot be read\n", file.c_str());
		return false;
	}
	LLVMFuzzerTestOneInput(data.get(), size);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<fs::path> inputs = inputs_of(argc, argv);
	if (inputs.empty()) {
		fprintf(stderr, "usage: %s FILE_OR_FOLDER... (no input found)\n", argv[0]);
		return 2;
	}
	for (const fs::path &file : inputs) {
		// Named first, so that the input of a failed check is known.
		printf("%s\n", file.c_str());
		fflush(stdout);
		if (!replay(file))
			return 1;
	}
	printf("%zu inputs replayed\n", inputs.size());
	return 0;
}
