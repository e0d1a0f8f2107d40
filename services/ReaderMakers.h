// The executor's readers: the one place that says which maker serves each port range,
// used by the executor's driver and by qvtool card alike.
#pragma once

#include "card/ReaderFactories.h"

namespace tessaline {

// The virtual, PC/SC and serial readers, the serial ports on the lines makeSerialLine
// gives (the terminal devices the settings name unless told otherwise).
ReaderFactories executorReaders(SerialLineMaker makeSerialLine = nullptr);

}  // namespace tessaline
