// Library 197: MD5 digests, one-shot or incremental on the machine's kept context.
#include "services/CryptoArguments.h"
#include "services/HashContexts.h"
#include "vm/Machine.h"

void TerminalMachine::md5Library(uint8_t function)
{
    if (function > 3) raisePCodeError(pcBadLibraryCall);
    Md5Context& context = hashContexts->md5;
    uint8_t digest[16];
    switch (function) {
    case 0: {
        const std::vector<uint8_t> data = stringBytes(*this, readResolvedStringArg(uint16_t(sp - 3)));
        md5Init(context);
        md5Update(context, data.data(), data.size());
        md5Final(context, digest);
        assignBytes(*this, readStringArg(uint16_t(sp - 6)), digest, sizeof digest);
        break;
    }
    case 1:
        md5Init(context);
        break;
    case 2: {
        const std::vector<uint8_t> data = stringBytes(*this, readResolvedStringArg(uint16_t(sp - 3)));
        md5Update(context, data.data(), data.size());
        break;
    }
    case 3:
        md5Final(context, digest);
        assignBytes(*this, readStringArg(uint16_t(sp - 3)), digest, sizeof digest);
        break;
    }
}
