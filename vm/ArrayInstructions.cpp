#include "vm/Machine.h"

// Not yet built: these opcodes report pcNotImplemented.
void TerminalMachine::op_elem() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_dims() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_redim() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_erasen() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_erases() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_arr5a() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_lbound() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_ubound() { raisePCodeError(pcNotImplemented); }
