// Library 194: SHA-1 digests, one-shot or incremental on the context the services keep,
// and an entropy sample for seeding.
#include "crypto/ByteOrder.h"
#include "services/HashContexts.h"
#include "services/HashLibrary.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

#include <ctime>

namespace tessaline {

namespace {

using Sha1 = HashFunctions<Sha1Context, sha1Init, sha1Update, sha1Final, 20>;

// The calendar time in seconds and the processor-time clock, least significant first.
void entropySample(const LibraryFrame& f, Sha1Context&)
{
    enum : uint16_t { entropy = 3 };
    uint8_t sample[8];
    storeLittleEndian32(sample, uint32_t(std::time(nullptr)));
    storeLittleEndian32(sample + 4, uint32_t(std::clock()));
    f.assign(entropy, sample, sizeof sample);
}

const LibraryFunction<Sha1::Run> functions[] = {
    {0, Sha1::digestOf}, {1, Sha1::start}, {2, Sha1::add}, {3, Sha1::finish}, {4, entropySample},
};

}  // namespace

void sha1Library(TerminalMachine& m, uint8_t function)
{
    libraryFunction(m, functions, function).run(LibraryFrame{m}, m.services->hashContexts->sha1);
}

}  // namespace tessaline
