// qvrun-simserial: the executor with simulated reader devices on COM1-COM4, for tests
// only (it is built with the tests and never installed). QVSIMCOM<n> names the device
// of COM n and its switches: "MODEL [t1] [offer-t1] [ta1=XX] [no-card] [pull-after=N]
// [answer-delay=MS] [spoil-check=N] [silent] [reset-failures=N] [keys=FILE] [files=DIR]
// [no-modem-lines]".
// Everything else runs as in qvrun: detection by the modem lines, the readers, the
// serial port, the program.
#include "app/Driver.h"
#include "card/serial/SerialReaders.h"
#include "sim/CardKeyFile.h"
#include "sim/PellanDevice.h"
#include "sim/SerialDevices.h"
#include "sim/SimulatedSerialLine.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace tessaline {

namespace {

// Never destroyed: the executor's static machine may hold their lines until exit.
auto& devices = *new std::map<int, std::unique_ptr<SerialDevice>>;

[[noreturn]] void refuse(const std::string& text)
{
    fprintf(stderr, "qvrun-simserial: %s\n", text.c_str());
    exit(2);
}

std::unique_ptr<SerialDevice> makeDevice(const std::string& description, bool& modemSignals)
{
    std::istringstream words(description);
    std::string model, word;
    words >> model;
    std::unique_ptr<SerialDevice> device = makeSerialDevice(model);
    if (!device) refuse("unknown model " + model);
    while (words >> word) {
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const unsigned long value = equals == std::string::npos ? 0 : strtoul(word.c_str() + equals + 1, nullptr, 0);
        if (name == "t1")
            device->card.atrSettings.t1 = true;
        else if (name == "offer-t1")
            device->card.atrSettings.offerT1 = true;
        else if (name == "ta1")
            device->card.atrSettings.ta1 = uint8_t(strtoul(word.c_str() + equals + 1, nullptr, 16));
        else if (name == "no-card")
            device->card.pull();
        else if (name == "pull-after")
            device->faults.pullAfter = unsigned(value);
        else if (name == "answer-delay")
            device->faults.answerDelayMs = unsigned(value);
        else if (name == "spoil-check")
            device->faults.spoilCheck = unsigned(value);
        else if (name == "silent")
            device->faults.silent = true;
        else if (name == "reset-failures" && dynamic_cast<PellanDevice*>(device.get()))
            static_cast<PellanDevice&>(*device).resetFailures = unsigned(value);
        else if (name == "keys") {
            const std::string error = readCardKeyFile(word.substr(equals + 1), device->card.keys);
            if (!error.empty()) refuse(word + ": " + error);
        } else if (name == "files")
            device->card.setFileRoot(word.substr(equals + 1));
        else if (name == "no-modem-lines")
            modemSignals = false;
        else
            refuse("unknown switch " + word);
    }
    return device;
}

std::map<int, bool> modemSignalsOf;

std::unique_ptr<SerialLine> makeSimulatedLine(int com)
{
    const auto found = devices.find(com);
    if (found == devices.end()) return makeTtyLine(com);
    auto line = std::make_unique<SimulatedSerialLine>(*found->second);
    line->modemSignals = modemSignalsOf[com];
    return line;
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

int main(int argc, char** argv)
{
    for (int com = 1; com <= 4; ++com) {
        const char* description = getenv(("QVSIMCOM" + std::to_string(com)).c_str());
        if (!description) continue;
        bool modemSignals = true;
        devices[com] = makeDevice(description, modemSignals);
        modemSignalsOf[com] = modemSignals;
    }
    return runExecutor(argc, argv, makeSimulatedLine);
}
