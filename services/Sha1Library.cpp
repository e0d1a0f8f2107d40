// Library 194: SHA-1 digests, one-shot or incremental on the context the services keep,
// and an entropy sample for seeding.
#include "crypto/ByteOrder.h"
#include "services/CryptoArguments.h"
#include "services/HashContexts.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

#include <ctime>

namespace tessaline {

void sha1Library(TerminalMachine& m, uint8_t function)
{
    if (function > 4) m.raisePCodeError(pcBadLibraryCall);
    Sha1Context& context = m.services->hashContexts->sha1;
    uint8_t digest[20];
    switch (function) {
    case 0: {
        const std::vector<uint8_t> data = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 3)));
        sha1Init(context);
        sha1Update(context, data.data(), data.size());
        sha1Final(context, digest);
        assignBytes(m, m.readStringArg(uint16_t(m.sp - 6)), digest, sizeof digest);
        break;
    }
    case 1: sha1Init(context); break;
    case 2: {
        const std::vector<uint8_t> data = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 3)));
        sha1Update(context, data.data(), data.size());
        break;
    }
    case 3:
        sha1Final(context, digest);
        assignBytes(m, m.readStringArg(uint16_t(m.sp - 3)), digest, sizeof digest);
        break;
    case 4: {
        // The calendar time in seconds and the processor-time clock, least significant first.
        uint8_t entropy[8];
        storeLittleEndian32(entropy, uint32_t(std::time(nullptr)));
        storeLittleEndian32(entropy + 4, uint32_t(std::clock()));
        assignBytes(m, m.readStringArg(uint16_t(m.sp - 3)), entropy, sizeof entropy);
        break;
    }
    }
}

}  // namespace tessaline
