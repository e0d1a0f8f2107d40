// Library 192's raw reader functions (240 libTransmitRaw, 241 libParityError) come with
// the card services; until then every number here is an unknown library function.
#include "services/MiscLibrary.h"
#include "vm/Machine.h"

void readerLibraryFunction(TerminalMachine& machine, uint8_t) { machine.raisePCodeError(pcBadLibraryCall); }
