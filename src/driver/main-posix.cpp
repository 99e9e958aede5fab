// Entry point: hands the command line over to the driver.
#include "driver/entry.h"

int main(int argc, char** argv) { return orvek::driver::main_entry(argc, argv); }
