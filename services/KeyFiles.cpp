// System call 73: keys and polynomials from a key file into the machine.
#include "services/FileServices.h"
#include "services/KeyFileReader.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

void loadKeyFile(TerminalMachine& m)
{
    m.popStringToBuffer();
    // The whole file is read before anything changes, so a bad file changes nothing.
    auto contents = std::make_unique<KeyFileContents>();
    readKeyFile(*contents, reinterpret_cast<const char*>(m.stringBuffer), true);
    if (contents->polynomialA != KeyFileContents::undeclared) m.setSysLong(SysVar::PolynomialA, contents->polynomialA);
    if (contents->polynomialB != KeyFileContents::undeclared) m.setSysLong(SysVar::PolynomialB, contents->polynomialB);
    const uint16_t table = m.sysWord(SysVar::KeyTable);
    for (int n = 0; n < 256; ++n) {
        const std::optional<KeyRecord>& key = contents->keys[n];
        if (!key) continue;
        const uint16_t entry = uint16_t(table + 2 * n);
        const uint16_t handle = m.readWordAt(entry);
        if (handle != 0) {
            m.freeBlock(uint16_t(handle + 1));
            m.writeWordAt(entry, 0);
        }
        const uint16_t length = uint16_t(key->bytes.size());
        const uint16_t block = m.allocRam(length);
        if (block == 0) throw FileException(FileError::noKeyMemory);
        for (uint16_t i = 0; i < length; ++i) m.writeByteAt(uint16_t(block + i), key->bytes[i]);
        m.writeWordAt(entry, uint16_t(block - 1));
    }
}

}  // namespace tessaline
