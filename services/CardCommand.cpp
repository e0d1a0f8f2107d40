#include "vm/Machine.h"

// Not yet built: these opcodes report pcNotImplemented.
void TerminalMachine::op_card() { raisePCodeError(pcNotImplemented); }
