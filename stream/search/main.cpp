/*
 * Hands the process arguments to runMain and returns its result as exit status.
 */
#include "search/app/main.h"

int main(int argc, char** argv) { return tq::search::runMain(argc, argv); }
