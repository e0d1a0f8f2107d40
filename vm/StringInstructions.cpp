#include "vm/Machine.h"

// Not yet built: these opcodes report pcNotImplemented.
void TerminalMachine::op_sassign() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_sfree() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_sconcat() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_mid() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_left() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_right() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_ltrim() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_rtrim() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_ucase() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_lcase() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_strfill() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_strl() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_hexl() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_asc() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_len() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_scmp() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_vall() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_valhex() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_strr() { raisePCodeError(pcNotImplemented); }
void TerminalMachine::op_valr() { raisePCodeError(pcNotImplemented); }
