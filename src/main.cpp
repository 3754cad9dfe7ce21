#include "run/driver.h"

int main(int argc, char** argv) { return runPagetrove(argc, argv); }
