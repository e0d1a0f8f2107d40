#include "vm/Machine.h"

// Not yet built: no heap blocks can be had.
uint16_t TerminalMachine::allocRam(uint16_t) { return 0; }
uint16_t TerminalMachine::allocEeprom(uint16_t, bool) { return 0; }
void TerminalMachine::freeBlock(uint16_t) {}
void TerminalMachine::freeTemporaryEepromBlocks() {}
bool TerminalMachine::inTemporaryEepromBlock(uint16_t) { return false; }
uint16_t TerminalMachine::decodeArray() { return popWord(); }
