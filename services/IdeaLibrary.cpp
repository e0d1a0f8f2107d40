// Library 198: one 8-byte block through IDEA; function 100 encrypts, 200 decrypts.
#include "crypto/Idea.h"
#include "services/CryptoArguments.h"
#include "services/LibraryErrors.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

void ideaLibrary(TerminalMachine& m, uint8_t function)
{
    if (function != 100 && function != 200) m.raisePCodeError(pcBadLibraryCall);
    const std::vector<uint8_t> key = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 6)));
    std::vector<uint8_t> data = stringBytes(m, m.readResolvedStringArg(uint16_t(m.sp - 3)));
    if (key.size() < 16 || data.size() < 8) {
        m.setSysWord(SysVar::LibError, libIdeaShortArgument);
        return;
    }
    const Idea idea(key.data());
    if (function == 100)
        idea.EncryptBlock(data.data());
    else
        idea.DecryptBlock(data.data());
    assignBytes(m, m.readStringArg(uint16_t(m.sp - 9)), data.data(), 8);
}

}  // namespace tessaline
