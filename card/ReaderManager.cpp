/*
 * Finds or makes the reader of a port and later takes the readers down. getReader searches the
 * sorted list; on a miss, makeReader chooses a factory by port range, and the new reader is opened
 * and then inserted. A serial reader is bound to a port object in serialPorts, so that object is
 * opened before the reader is made and closed after it is destroyed.
 */
#include "card/ReaderManager.h"

#include "card/CardReader.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <memory>

namespace tessaline {

namespace {

bool portBefore(const CardReader* reader, int port) { return reader->port < port; }

}  // namespace

ProcessorCardReaderManager::~ProcessorCardReaderManager()
{
    // Normally the machine has shut its services down already; a failure now has no
    // one left to report to.
    try {
        removeAllReaders();
    } catch (...) {
    }
}

CardReader& ProcessorCardReaderManager::getReader(int port)
{
    auto found = std::lower_bound(readers.begin(), readers.end(), port, portBefore);
    if (found != readers.end() && (*found)->port == port) return **found;
    // Must precede makeReader, which treats any port outside the other two ranges as an index into
    // serialPorts.
    if (!isSerialPort(port) && !isPcscPort(port) && !isVirtualPort(port)) throw CommsException(swInvalidComPort);

    ProcessorCardReader* reader = makeReader(port);
    // Set before Open, which may already use the port number and the manager.
    reader->port = port;
    reader->manager = this;
    try {
        reader->Open();
    } catch (...) {
        delete reader;
        if (isSerialPort(port)) closeSerialPort(port);
        throw;
    }

    // Open may have used the manager; search again for the place.
    found = std::lower_bound(readers.begin(), readers.end(), port, portBefore);
    // Open may have led to a reader being listed for this same port. The second one is dropped to
    // keep one per port, and the serial port stays open because the listed reader shares it.
    if (found != readers.end() && (*found)->port == port) {
        delete reader;
        // "Reader": the source name this message has always carried.
        throw FatalError::internal(226, "Reader");
    }
    readers.insert(found, static_cast<CardReader*>(reader));
    return *reader;
}

ProcessorCardReader& ProcessorCardReaderManager::getProcessorReader(int port)
{
    // CardReader is a virtual base, so a static_cast down from it would not compile.
    return dynamic_cast<ProcessorCardReader&>(getReader(port));
}

ProcessorCardReader* ProcessorCardReaderManager::makeReader(int port)
{
    const ReaderFactories& make = *factories;
    if (isVirtualPort(port)) {
        if (!make.makeVirtualReader) throw CommsException(swInvalidComPort);
        return make.makeVirtualReader(port);
    }
    if (isPcscPort(port)) {
        if (!make.listPcscReaders || !make.makePcscReader) throw CommsException(swNoPcscDriver);
        const uint32_t listed = make.listPcscReaders();
        // With 3 readers listed, ports 100 to 103 pass: 100 is the default reader, entry 0, and
        // 103 is entry 3.
        if (uint32_t(port) > 100 + listed) throw CommsException(swNoCardReader);
        return make.makePcscReader(uint32_t(port - 100));
    }

    SerialPort*& serialPort = serialPorts[port - 1];
    if (!serialPort) {
        if (!make.openSerialPort || !make.closeSerialPort || !make.detectSerialReader)
            throw CommsException(swInvalidComPort);
        // Starts as a failure value, so a maker that leaves it unset is not taken to have opened
        // the port.
        uint8_t result = 3;
        SerialPort* opened = make.openSerialPort(port, result);
        if (result != 0) {
            if (opened) make.closeSerialPort(opened);
            throw CommsException(result == 2 ? swComPortBusy : swInvalidComPort);
        }
        serialPort = opened;
    }
    try {
        return make.detectSerialReader(*serialPort);
    } catch (...) {
        // Closing clears the slot, so the next attempt opens the port afresh.
        closeSerialPort(port);
        throw;
    }
}

void ProcessorCardReaderManager::closeSerialPort(int port)
{
    SerialPort*& serialPort = serialPorts[port - 1];
    if (serialPort && factories->closeSerialPort) factories->closeSerialPort(serialPort);
    serialPort = nullptr;
}

void ProcessorCardReaderManager::removeAllReaders()
{
    while (!readers.empty()) {
        // Ownership moves here before the list entry goes, so the reader is destroyed even if
        // PowerDown throws something the catch below lets through.
        std::unique_ptr<CardReader> reader(readers.front());
        readers.erase(readers.begin());
        // Copied now because the reader is gone by the time its serial port is closed.
        const int port = reader->port;
        // Shutting down goes on whatever the card says.
        try {
            reader->PowerDown();
        } catch (const CommsException&) {
        }
        reader.reset();
        if (isSerialPort(port)) closeSerialPort(port);
    }
}

}  // namespace tessaline
