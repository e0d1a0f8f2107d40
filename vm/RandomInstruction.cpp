// Opcode 0x04: a random long from the process's random generator.
#include "crypto/RandomGenerator.h"
#include "vm/Machine.h"

// The first of the four bytes is the least significant.
void TerminalMachine::op_rnd()
{
    uint8_t bytes[4];
    randomGenerator().randomBytes(bytes, sizeof bytes);
    pushLong(uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0]);
}
