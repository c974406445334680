// The unused-code report: the first few codes from 1 up that no record used.
#pragma once

void report_unused_codes();
