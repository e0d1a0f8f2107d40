#include "vm/Machine.h"

void TerminalMachine::op_rnd() { raisePCodeError(pcNotImplemented); }
