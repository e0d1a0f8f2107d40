#include "services/FileServices.h"

#include "vm/Machine.h"

void TerminalMachine::closeLocalFiles() {}
