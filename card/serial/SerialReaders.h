// The serial readers on COM1-COM4: the port makers a manager is given, the detection of
// the reader model, and the settings that name the device and, for lines without
// modem signals, the model.
#pragma once

#include "card/ReaderFactories.h"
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

// The executor's line maker: the terminal device the settings name.
std::unique_ptr<SerialLine> makeTtyLine(int com);

SerialPortHandle openSerialPort(int com, SerialLineMaker makeLine, uint8_t& result);
// The reader on an open port: the model named by the settings, else the one the modem
// lines show. Throws swComPortBusy when the port cannot be configured, swInvalidComPort
// for a model name the executor does not know.
std::unique_ptr<ProcessorCardReader> detectSerialReader(SerialPort& serialPort);

}  // namespace tessaline
