// Library 197: MD5 digests, one-shot or incremental on the context the services keep.
#include "services/HashContexts.h"
#include "services/HashLibrary.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

using Md5 = HashFunctions<Md5Context, md5Init, md5Update, md5Final, 16>;

const LibraryFunction<Md5::Run> functions[] = {
    {0, Md5::digestOf},
    {1, Md5::start},
    {2, Md5::add},
    {3, Md5::finish},
};

}  // namespace

void md5Library(TerminalMachine& m, uint8_t function)
{
    libraryFunction(m, functions, function).run(LibraryFrame{m}, m.services->hashContexts->md5);
}

}  // namespace tessaline
