/*
 * Fills the table of makers through which readers and serial ports are created; nothing is opened
 * here.
 */
#include "services/ReaderMakers.h"

#include "card/pcsc/PcscReader.h"
#include "card/serial/SerialReaders.h"
#include "debuglink/VirtualReader.h"

namespace tessaline {

ReaderFactories executorReaders(SerialLineMaker makeSerialLine)
{
    ReaderFactories make;
    make.makeVirtualReader = makeVirtualReader;
    make.listPcscReaders = listReaders;
    make.makePcscReader = makePcscReader;
    make.pcscReaderName = pcscReaderName;
    make.openSerialPort = openSerialPort;
    // A null makeSerialLine, which is the default argument, selects makeTtyLine.
    make.makeSerialLine = makeSerialLine ? makeSerialLine : makeTtyLine;
    make.detectSerialReader = detectSerialReader;
    return make;
}

}  // namespace tessaline
