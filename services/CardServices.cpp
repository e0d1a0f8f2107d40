// The machine's reader manager: made with the machine, its readers closed whenever the
// machine shuts its services down, and lent to the file services for card files.
#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "services/FileServices.h"
#include "vm/Machine.h"

namespace {

ProcessorCardReader& cardFileReader(TerminalMachine& machine, int port)
{
    return machine.readerManager->getProcessorReader(port);
}

}  // namespace

void TerminalMachine::openCardServices()
{
    readerManager = std::make_unique<ProcessorCardReaderManager>();
    files->cardReaderForPort = cardFileReader;
}

void TerminalMachine::closeCardReaders()
{
    if (readerManager) readerManager->removeAllReaders();
}

// Called by the machine's reset.
void resetCardServices(TerminalMachine& machine) { machine.readerManager->responseTimeout = 0; }
