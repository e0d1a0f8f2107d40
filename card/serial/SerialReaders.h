// The serial readers on COM1-COM4: the port makers the manager uses, the detection of
// the reader model, and the settings that name the device and, for lines without
// modem signals, the model.
#pragma once

#include "platform/SerialLine.h"

#include <memory>
#include <string>

namespace tessaline {

class ProcessorCardReader;
class SerialPort;

// Settings key of the ports: value "COM<n>" names the device (default /dev/ttyS<n-1>),
// value "COM<n>Model" a reader model that skips detection.
inline constexpr const char portsKey[] = "Software\\Quorvantine\\TessalinePro\\Ports";

// The text of a port setting, empty when absent.
std::string portSetting(const std::string& valueName);

// What the line of COM n is; the executor's own maker opens the terminal device the
// settings name. Tests install a maker of simulated lines.
using SerialLineMaker = std::unique_ptr<SerialLine> (*)(int com);
std::unique_ptr<SerialLine> makeTtyLine(int com);
inline SerialLineMaker serialLineMaker = makeTtyLine;

SerialPort* openSerialPort(int com, uint8_t& result);
void closeSerialPort(SerialPort* serialPort);
// The reader on an open port: the model named by the settings, else the one the modem
// lines show. Throws swComPortBusy when the port cannot be configured, swInvalidComPort
// for a model name the executor does not know.
ProcessorCardReader* detectSerialReader(SerialPort& serialPort);

// Installs the three makers above for the manager.
void installSerialReaders();

}  // namespace tessaline
