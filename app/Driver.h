// The executor's main flow: load, prepare, run, and report every fatal condition.
#pragma once

#include "card/ReaderFactories.h"

namespace tessaline {

// makeSerialLine: the lines of the serial ports (null: the terminal devices the settings name).
int runExecutor(int argc, char** argv, SerialLineMaker makeSerialLine = nullptr);

// The process clean-up; safe to call more than once (it acts once).
void cleanUp();

}  // namespace tessaline
