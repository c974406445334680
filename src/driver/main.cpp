/*
 * Passes the arguments to kvtsel_main, whose result becomes the exit status.
 */
#include "driver/driver.h"

int main(int argc, char **argv) { return kvtsel_main(argc, argv); }
