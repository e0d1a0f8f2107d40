// The reader manager: turns a port number into a reader, making each reader on first
// use and keeping it until the machine shuts its services down.
#pragma once

#include "card/ReaderFactories.h"

#include <cstdint>
#include <vector>

namespace tessaline {

class CardReader;
class ProcessorCardReader;
class SerialPort;

class CardReaderManager {
public:
    CardReaderManager() = default;
    CardReaderManager(const CardReaderManager&) = delete;
    CardReaderManager& operator=(const CardReaderManager&) = delete;
};

class ProcessorCardReaderManager : public CardReaderManager {
public:
    ProcessorCardReaderManager() = default;
    ~ProcessorCardReaderManager();

    // The reader of the port, made on first use. Throws CommsException.
    CardReader& getReader(int port);
    // The same, as the processor card reader every reader of the executor is.
    ProcessorCardReader& getProcessorReader(int port);
    // Powers down and destroys every reader and closes the serial ports.
    void removeAllReaders();

    uint32_t readerCount() const { return uint32_t(readers.size()); }

    std::vector<CardReader*> readers;  // owned, sorted by port, at most one per port
    SerialPort* serialPorts[4] = {};  // COM1-COM4, owned, none until first used
    uint32_t responseTimeout = 0;  // card response time-out in ms
    const ReaderFactories* factories = &installedReaderFactories;

private:
    ProcessorCardReader* makeReader(int port);
    void closeSerialPort(int port);
};

// Port numbers the manager knows.
constexpr bool isSerialPort(int port) { return port >= 1 && port <= 4; }
constexpr bool isPcscPort(int port) { return port >= 100 && port <= 199; }
constexpr bool isVirtualPort(int port) { return port >= 201 && port <= 204; }

}  // namespace tessaline
