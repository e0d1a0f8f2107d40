// Library 197: MD5 digests, one-shot or incremental on the context the services keep.
#include "services/CryptoArguments.h"
#include "services/HashContexts.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

// Function 1 starts a digest, 2 adds data and 3 finishes it and assigns the 16 bytes. Function 0
// does all three for one string.
void md5Library(TerminalMachine& m, uint8_t function)
{
    if (function > 3) m.raisePCodeError(pcBadLibraryCall);
    Md5Context& context = m.services->hashContexts->md5;
    uint8_t digest[16];
    switch (function) {
    case 0: {
        const std::vector<uint8_t> data = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 3)));
        // The one-shot digest uses the same kept context, so it discards an incremental digest in
        // progress.
        md5Init(context);
        md5Update(context, data.data(), data.size());
        md5Final(context, digest);
        assignBytes(m, m.readStringArg(uint16_t(m.sp - 6)), digest, sizeof digest);
        break;
    }
    case 1: md5Init(context); break;
    case 2: {
        const std::vector<uint8_t> data = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 3)));
        md5Update(context, data.data(), data.size());
        break;
    }
    case 3:
        // The context is not started again here; function 1 must precede the next incremental
        // digest.
        md5Final(context, digest);
        // The destination is the only argument here, so it lies at sp - 3, not at sp - 6 as in
        // function 0.
        assignBytes(m, m.readStringArg(uint16_t(m.sp - 3)), digest, sizeof digest);
        break;
    }
}

}  // namespace tessaline
