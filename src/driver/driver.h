// The whole run: banner, usage, parameters, filter, report.
#pragma once

#include "streams/streams.h"

// Runs kvtsel over the given listing and output; messages go to the error
// writer. Returns the exit status: 0 after a complete run, 1 after the
// usage text or an empty selection, 2 after an I/O error.
int kvtsel_run(int argc, char **argv, const input_source &in, const output_sink &out);

// The same over the process's standard streams. Before anything is
// written it refuses, with status 2, an output that kvtsel would read back
// as listing.
int kvtsel_main(int argc, char **argv);
