// How the manager makes the readers of each port range. The readers themselves live
// in other folders (card/pcsc, card/serial, debuglink), so the driver installs their
// makers here at start-up; a range whose maker is missing answers as a machine without
// that kind of reader does.
#pragma once

#include <cstdint>

namespace tessaline {

class ProcessorCardReader;
class SerialPort;

struct ReaderFactories {
    // Ports 201-204: the debugger's virtual reader. Missing: swInvalidComPort.
    ProcessorCardReader* (*makeVirtualReader)(int port) = nullptr;

    // Ports 100-199: build the PC/SC reader list once (throws its status word) and
    // return the number of readers listed. Missing: swNoPcscDriver.
    uint32_t (*listPcscReaders)() = nullptr;
    // The PC/SC reader on list entry n (0 is the default reader).
    ProcessorCardReader* (*makePcscReader)(uint32_t entry) = nullptr;
    // The zero-terminated name of list entry n, once the list exists.
    const char* (*pcscReaderName)(uint32_t entry) = nullptr;

    // Ports 1-4: make and open the serial port of COM n, returning the open result
    // (0 open, 2 held by another program, else failed) and the port object (which the
    // manager then owns). Missing: the port cannot be opened, swInvalidComPort.
    SerialPort* (*openSerialPort)(int com, uint8_t& result) = nullptr;
    // Close and destroy a port object made by openSerialPort.
    void (*closeSerialPort)(SerialPort* serialPort) = nullptr;
    // Detect the reader model on an open port and make the reader bound to it.
    ProcessorCardReader* (*detectSerialReader)(SerialPort& serialPort) = nullptr;
};

// The makers the driver installs; every manager uses them unless told otherwise.
inline ReaderFactories installedReaderFactories;

}  // namespace tessaline
