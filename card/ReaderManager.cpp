/*
 * Keeps one reader per port number in a list sorted by port, making it on the first request. A new
 * reader gets its port, manager and observer before Open runs and joins the list only after Open
 * succeeds, so the next request after a failed Open starts afresh. Removal destroys a reader
 * first, then closes its serial port.
 */
#include "card/ReaderManager.h"

#include "card/CardReader.h"
#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <memory>

namespace tessaline {

namespace {

bool portBefore(const std::unique_ptr<ProcessorCardReader>& reader, int port) { return reader->port < port; }

}  // namespace

ProcessorCardReaderManager::ProcessorCardReaderManager(const ReaderFactories& makers) : makers(makers) {}

ProcessorCardReaderManager::~ProcessorCardReaderManager()
{
    // Normally the machine has shut its services down already; a failure now has no
    // one left to report to.
    try {
        removeAllReaders();
    } catch (...) {
    }
}

ProcessorCardReader& ProcessorCardReaderManager::getReader(int port)
{
    // Finds the first reader not below the port, so equality must still be checked: with 1 and 101
    // listed, 100 lands on 101.
    auto found = std::lower_bound(readers.begin(), readers.end(), port, portBefore);
    if (found != readers.end() && (*found)->port == port) return **found;
    if (!isSerialPort(port) && !isPcscPort(port) && !isVirtualPort(port)) throw CommsException(swInvalidComPort);

    std::unique_ptr<ProcessorCardReader> reader = makeReader(port);
    reader->port = port;
    reader->manager = this;
    reader->observer = makers.observer;
    try {
        reader->Open();
    } catch (...) {
        // The reader is bound to the serial port, so it goes before the port closes. A failure on
        // port 3 empties slot 2.
        reader.reset();
        if (isSerialPort(port)) serialPorts[port - 1].reset();
        throw;
    }

    // Open may have used the manager; search again for the place.
    found = std::lower_bound(readers.begin(), readers.end(), port, portBefore);
    // "Reader": the source name this message has always carried.
    if (found != readers.end() && (*found)->port == port) throw FatalError::internal(226, "Reader");
    return **readers.insert(found, std::move(reader));
}

std::unique_ptr<ProcessorCardReader> ProcessorCardReaderManager::makeReader(int port)
{
    if (isVirtualPort(port)) {
        if (!makers.makeVirtualReader) throw CommsException(swInvalidComPort);
        return makers.makeVirtualReader(port);
    }
    if (isPcscPort(port)) {
        if (!makers.listPcscReaders || !makers.makePcscReader) throw CommsException(swNoPcscDriver);
        const uint32_t listed = makers.listPcscReaders();
        // Port 100 is entry 0, the default reader. With 2 readers listed, 102 gives entry 2 and
        // 103 is refused.
        if (uint32_t(port) > 100 + listed) throw CommsException(swNoCardReader);
        return makers.makePcscReader(uint32_t(port - 100));
    }

    SerialPortHandle& serialPort = serialPorts[port - 1];
    if (!serialPort) {
        if (!makers.openSerialPort || !makers.makeSerialLine || !makers.detectSerialReader)
            throw CommsException(swInvalidComPort);
        // Starts as a failure, so a maker that leaves it unset counts as not open.
        uint8_t result = 3;
        SerialPortHandle opened = makers.openSerialPort(port, makers.makeSerialLine, result);
        if (result != 0) throw CommsException(result == 2 ? swComPortBusy : swInvalidComPort);
        serialPort = std::move(opened);
    }
    try {
        return makers.detectSerialReader(*serialPort);
    } catch (...) {
        // Empties the slot so that the next request opens the port and detects again.
        serialPort.reset();
        throw;
    }
}

void ProcessorCardReaderManager::removeAllReaders()
{
    while (!readers.empty()) {
        // Leaves the list before the card is touched, so the loop advances even when PowerDown
        // throws.
        std::unique_ptr<ProcessorCardReader> reader = std::move(readers.front());
        readers.erase(readers.begin());
        const int port = reader->port;
        // Shutting down goes on whatever the card says.
        try {
            reader->PowerDown();
        } catch (const CommsException&) {
        }
        reader.reset();
        if (isSerialPort(port)) serialPorts[port - 1].reset();
    }
}

}  // namespace tessaline
