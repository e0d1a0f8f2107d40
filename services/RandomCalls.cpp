// System calls 81 and 82: reseed the process's random generator, so that a program
// gets a repeatable sequence.
#include "crypto/ByteOrder.h"
#include "crypto/RandomGenerator.h"
#include "services/CryptoArguments.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

// The long's 4 bytes in the host's memory order of the system: least significant first.
void seedRandomLong(TerminalMachine& m)
{
    uint8_t bytes[4];
    storeLittleEndian32(bytes, m.popLong());
    randomGenerator().seedRandom(bytes, sizeof bytes);
}

void seedRandomString(TerminalMachine& m)
{
    const std::vector<uint8_t> bytes = stringBytes(m, m.popString());
    randomGenerator().seedRandom(bytes.data(), bytes.size());
}

}  // namespace tessaline
