// The plain model, in a file of its own that is built without coverage
// feedback or sanitizers: they would slow every run down twice over, and
// the model's branches would steer the fuzzer instead of the program's.
#include "program_model_run.h"

#include "program_model.h"

program_model::program_result run_model(const std::vector<std::string> &args, const std::string &listing)
{
	return program_model::model_run(args, listing);
}
