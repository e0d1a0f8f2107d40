// The executor's main flow: load, prepare, run, and report every fatal condition.
#pragma once

namespace tessaline {

int runExecutor(int argc, char** argv);

// The process clean-up; safe to call more than once (it acts once).
void cleanUp();

}  // namespace tessaline
