// The services' reader manager: made with the services, its readers closed whenever the
// machine shuts its services down, and lent to the file services for card files.
#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

namespace {

ProcessorCardReader& cardFileReader(TerminalMachine& machine, int port)
{
    return machine.services->readerManager->getReader(port);
}

}  // namespace

void openCardServices(TerminalMachine& m, const ReaderFactories& readers)
{
    m.services->readerManager = std::make_unique<ProcessorCardReaderManager>(readers);
    m.services->files->cardReaderForPort = cardFileReader;
}

void closeCardReaders(TerminalMachine& m)
{
    if (m.services->readerManager) m.services->readerManager->removeAllReaders();
}

// The services' part of the machine's reset.
void resetCardServices(TerminalMachine& machine) { machine.services->readerManager->responseTimeout = 0; }

}  // namespace tessaline
