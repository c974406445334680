// The whole run: banner, usage, parameters, filter, report.
#pragma once

// Returns the exit status: 0 after a complete run, 1 after the usage text
// or an empty selection, 2 after an I/O error.
int kvtsel_main(int argc, char **argv);
