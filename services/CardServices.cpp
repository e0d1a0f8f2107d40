#include "vm/Machine.h"

void TerminalMachine::closeCardReaders() {}
