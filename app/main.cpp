/*
 * Passes the process arguments to runExecutor and returns its exit status.
 */
#include "app/Driver.h"

using namespace tessaline;

int main(int argc, char** argv) { return runExecutor(argc, argv); }
