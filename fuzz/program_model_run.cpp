// The plain model, in a file of its own that is built without coverage
// feedback: its comparisons would slow every run down several times and
// steer the fuzzer by the model's branches instead of the program's.
#include "program_model_run.h"

#include "program_model.h"

program_model::program_result run_model(const std::vector<std::string> &args, const std::string &listing)
{
	return program_model::model_run(args, listing);
}
