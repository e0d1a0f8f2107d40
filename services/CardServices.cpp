// The services' reader manager: made with the services from the makers they were given,
// its readers closed whenever the machine shuts its services down; the card instruction,
// the reader library and the card files all ask it for the reader of the port.
#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "services/FileServices.h"
#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "vm/Machine.h"

namespace tessaline {

void openCardServices(TerminalMachine& m, const ReaderFactories& readers)
{
    m.services->readerManager = std::make_unique<ProcessorCardReaderManager>(readers);
}

void closeCardReaders(TerminalMachine& m)
{
    if (m.services->readerManager) m.services->readerManager->removeAllReaders();
}

// The services' part of the machine's reset.
void resetCardServices(TerminalMachine& machine) { machine.services->readerManager->responseTimeout = 0; }

}  // namespace tessaline
