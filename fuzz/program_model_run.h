// The whole-program model, called from the fuzz target.
#pragma once

#include <string>
#include <vector>

#include "program_model.h"

program_model::program_result run_model(const std::vector<std::string> &args, const std::string &listing);
