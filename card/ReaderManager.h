// The reader manager: turns a port number into a reader, making each reader on first
// use and keeping it until the machine shuts its services down.
#pragma once

#include "card/ReaderFactories.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaline {

class ProcessorCardReader;
class SerialPort;

class ProcessorCardReaderManager {
public:
    // makers: how this manager makes the readers of each port range (none by default).
    explicit ProcessorCardReaderManager(const ReaderFactories& makers = {});
    ~ProcessorCardReaderManager();
    ProcessorCardReaderManager(const ProcessorCardReaderManager&) = delete;
    ProcessorCardReaderManager& operator=(const ProcessorCardReaderManager&) = delete;

    // The reader of the port, made on first use. Throws CommsException.
    ProcessorCardReader& getReader(int port);
    // Powers down and destroys every reader and closes the serial ports.
    void removeAllReaders();

    uint32_t readerCount() const { return uint32_t(readers.size()); }

    std::vector<std::unique_ptr<ProcessorCardReader>> readers;  // sorted by port, at most one per port
    SerialPortHandle serialPorts[4] = {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
    uint32_t responseTimeout = 0;  // card response time-out in ms
    ReaderFactories makers;

private:
    std::unique_ptr<ProcessorCardReader> makeReader(int port);
};

// Port numbers the manager knows.
constexpr bool isSerialPort(int port) { return port >= 1 && port <= 4; }
constexpr bool isPcscPort(int port) { return port >= 100 && port <= 199; }
constexpr bool isVirtualPort(int port) { return port >= 201 && port <= 204; }

}  // namespace tessaline
