// Serial readers against simulated reader devices in the same process: the manager's
// serial makers put a SimulatedSerialLine to the test's device under COM1, so detection,
// the readers and the serial port run as they do on a terminal device.
#pragma once

#include "card/CardReader.h"
#include "card/ReaderManager.h"
#include "platform/StatusWords.h"
#include "card/serial/SerialPort.h"
#include "card/serial/SerialReaders.h"
#include "platform/Exceptions.h"
#include "sim/SimulatedSerialLine.h"
#include "support/CardKeyParameters.h"

#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace tessaline {

namespace serialtest {

inline SerialDevice* device = nullptr;
inline SimulatedSerialLine* line = nullptr;
inline bool modemSignals = true;

inline std::unique_ptr<SerialLine> makeSimulatedLine(int)
{
    auto made = std::make_unique<SimulatedSerialLine>(*device);
    made->modemSignals = modemSignals;
    line = made.get();
    return made;
}

inline uint16_t statusOf(auto&& action)
{
    try {
        action();
    } catch (const CommsException& e) {
        return e.statusWord;
    }
    return swCommandOK;
}

// A device of type D on COM1 and the manager that reaches it.
template <class D>
class SerialRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No settings: the model comes from the modem lines.
        setenv("QVREGISTRY", "/nonexistent/registry.reg", 1);
        device = &dev;
        modemSignals = true;
        manager.makers.openSerialPort = openSerialPort;
        manager.makers.makeSerialLine = makeSimulatedLine;
        manager.makers.detectSerialReader = detectSerialReader;
    }
    void TearDown() override
    {
        manager.removeAllReaders();
        device = nullptr;
        line = nullptr;
        std::remove(modelSettings().c_str());
    }

    ProcessorCardReader& reader() { return manager.getReader(1); }

    // One file per process: the same test of another build may run beside this one.
    static std::string modelSettings()
    {
        return ::testing::TempDir() + "serial-model-" + std::to_string(getpid()) + ".reg";
    }

    // Names the model of COM1 in the settings, which skips detection.
    void setModel(const std::string& model)
    {
        const std::string path = modelSettings();
        std::ofstream(path) << "[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro\\Ports]\n"
                            << "\"COM1Model\"=\"" << model << "\"\n";
        setenv("QVREGISTRY", path.c_str(), 1);
    }

    // One command APDU through the reader as the card-command instruction sends it.
    Bytes exchange(Bytes command)
    {
        uint8_t buffer[300] = {};
        std::copy(command.begin(), command.end(), buffer);
        uint16_t length = uint16_t(command.size());
        reader().exchangeCommand(parameters, buffer, length, sizeof buffer);
        return Bytes(buffer, buffer + length);
    }

    D dev;
    ProcessorCardReaderManager manager;
    CardKeys keys;
    CardKeyParameters parameters{keys};
};

}  // namespace serialtest

}  // namespace tessaline
