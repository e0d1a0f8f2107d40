// The machine's construction and destruction. They make and drop the service state the
// machine owns (local files, hash contexts, the reader manager), so they live with the
// services: the machine's own code then needs none of those types.
#include "card/ReaderManager.h"
#include "crypto/RandomGenerator.h"
#include "services/FileServices.h"
#include "services/HashContexts.h"
#include "vm/Machine.h"

TerminalMachine::TerminalMachine()
    : files(std::make_unique<FileServices>()), hashContexts(std::make_unique<HashContexts>())
{
    encryptionEnabled = 1;
    openCardServices();
    randomGenerator().seedWithTime();
}

TerminalMachine::~TerminalMachine() { shutdownServices(); }
