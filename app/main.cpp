#include "app/Driver.h"

int main(int argc, char** argv) { return runExecutor(argc, argv); }
