// How a manager makes the readers of each port range. The readers themselves live in
// other folders (card/pcsc, card/serial, debuglink), so whoever builds the machine hands
// their makers in (services/ReaderMakers.h builds the executor's); a range whose maker is
// missing answers as a machine without that kind of reader does.
#pragma once

#include "platform/SerialLine.h"

#include <cstdint>
#include <memory>

namespace tessaline {

class ProcessorCardReader;
class SerialPort;

// What the line of COM n is: the executor's own maker opens the terminal device the
// settings name; tests hand in a maker of simulated lines.
using SerialLineMaker = std::unique_ptr<SerialLine> (*)(int com);

// A serial port as its maker hands it over: destroying it closes the port.
using SerialPortHandle = std::unique_ptr<SerialPort, void (*)(SerialPort*)>;

class CardIoObserver;

struct ReaderFactories {
    // Told of every byte string the readers made exchange with their cards; none: no one.
    CardIoObserver* observer = nullptr;

    // Ports 201-204: the debugger's virtual reader. Missing: swInvalidComPort.
    std::unique_ptr<ProcessorCardReader> (*makeVirtualReader)(int port) = nullptr;

    // Ports 100-199: build the PC/SC reader list once (throws its status word) and
    // return the number of readers listed. Missing: swNoPcscDriver.
    uint32_t (*listPcscReaders)() = nullptr;
    // The PC/SC reader on list entry n (0 is the default reader).
    std::unique_ptr<ProcessorCardReader> (*makePcscReader)(uint32_t entry) = nullptr;
    // The zero-terminated name of list entry n, once the list exists.
    const char* (*pcscReaderName)(uint32_t entry) = nullptr;

    // Ports 1-4: make and open the serial port of COM n on the line makeSerialLine gives,
    // returning the open result (0 open, 2 held by another program, else failed) and the
    // port (which the manager then owns). Missing: the port cannot be opened,
    // swInvalidComPort.
    SerialPortHandle (*openSerialPort)(int com, SerialLineMaker makeLine, uint8_t& result) = nullptr;
    SerialLineMaker makeSerialLine = nullptr;
    // Detect the reader model on an open port and make the reader bound to it.
    std::unique_ptr<ProcessorCardReader> (*detectSerialReader)(SerialPort& serialPort) = nullptr;
};

}  // namespace tessaline
