#include "card/serial/SerialReaders.h"

#include "platform/StatusWords.h"
#include "card/serial/EMMarinReader.h"
#include "card/serial/GemCore.h"
#include "card/serial/Kestrel.h"
#include "card/serial/Pellan.h"
#include "card/serial/SerialPort.h"
#include "platform/Exceptions.h"
#include "platform/Registry.h"
#include "platform/TtySerialLine.h"

#include <strings.h>

namespace tessaline {

namespace {

enum class Model { pellan, emMarin, kestrel, gemCore };

struct ModelName {
    const char* name;
    Model model;
};
constexpr ModelName modelNames[] = {
    {"Pellan", Model::pellan},
    {"EM-Marin", Model::emMarin},
    {"Kestrel", Model::kestrel},
    {"GemCore", Model::gemCore},
};

std::unique_ptr<ProcessorCardReader> makeModel(Model model, SerialPort& serialPort)
{
    switch (model) {
    case Model::kestrel: return std::make_unique<Kestrel>(serialPort);
    case Model::gemCore: return std::make_unique<GemCore>(serialPort);
    case Model::pellan: return std::make_unique<Pellan>(serialPort);
    case Model::emMarin: return std::make_unique<EMMarinReader>(serialPort);
    }
    throw CommsException(swInvalidComPort);
}

}  // namespace

std::string portSetting(const std::string& valueName)
{
    try {
        QVRegistry key(QVRegistry::currentUser, portsKey, false, false);
        return key.readText(valueName.c_str());
    } catch (const QVRegistryException&) {
        // A missing key or value and a failed read look alike to the callers, which then use their
        // defaults.
        return "";
    }
}

std::unique_ptr<SerialLine> makeTtyLine(int com)
{
    std::string device = portSetting("COM" + std::to_string(com));
    if (device.empty()) device = "/dev/ttyS" + std::to_string(com - 1);
    return std::make_unique<TtySerialLine>(device);
}

SerialPortHandle openSerialPort(int com, SerialLineMaker makeLine, uint8_t& result)
{
    // The port closes as it is destroyed.
    SerialPortHandle serialPort(std::make_unique<SerialPort>(com, makeLine(com)).release(),
                                [](SerialPort* port) { std::default_delete<SerialPort>()(port); });
    result = serialPort->open();
    return serialPort;
}

std::unique_ptr<ProcessorCardReader> detectSerialReader(SerialPort& serialPort)
{
    const std::string named = portSetting("COM" + std::to_string(serialPort.portNumber) + "Model");
    if (!named.empty()) {
        for (const ModelName& m : modelNames)
            if (strcasecmp(m.name, named.c_str()) == 0) return makeModel(m.model, serialPort);
        throw CommsException(swInvalidComPort);
    }

    if (serialPort.configurePort(9600, false, false) != serialOk) throw CommsException(swComPortBusy);
    serialPort.pause(100);
    if (serialPort.cts()) {
        serialPort.setRts();
        const bool stillOn = serialPort.cts();
        serialPort.clearRts();
        return makeModel(stillOn ? Model::pellan : Model::emMarin, serialPort);
    }
    serialPort.setDtr();
    serialPort.pause(100);
    return makeModel(serialPort.dsr() ? Model::gemCore : Model::kestrel, serialPort);
}

}  // namespace tessaline
