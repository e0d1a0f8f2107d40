// libFuzzer target: the Kestrel, GemCore and Pellan readers against a line whose device
// bytes are the fuzzer's input. Each run opens the reader, resets the card, asks for its
// status and sends up to three command APDUs, then powers down: every step ends in an
// answer inside the buffer or a status word, whatever the device said.
//
// The seeds in corpus/serial/ are the simulated devices' own answers to that sequence:
// QVFUZZSERIALSEEDS=<folder> fuzz_serial records them (one file per model) and exits.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "FuzzSupport.h"
#include "card/CardReader.h"
#include "card/serial/GemCore.h"
#include "card/serial/Kestrel.h"
#include "card/serial/Pellan.h"
#include "card/serial/SerialPort.h"
#include "platform/Exceptions.h"
#include "sim/GemCoreDevice.h"
#include "sim/KestrelDevice.h"
#include "sim/PellanDevice.h"
#include "sim/SimulatedSerialLine.h"

namespace tessaline {

namespace {

// The input: model, modem status, APDU count, the APDUs, then the device's bytes.
// Recording: the same line in front of a simulated device, keeping what the host read.
class FuzzLine : public SerialLine {
public:
    FuzzLine(fuzz::Input& device, uint32_t modem) : modem(modem), device(&device) {}
    explicit FuzzLine(SerialDevice& simulated) : recording(std::make_unique<SimulatedSerialLine>(simulated)) {}

    uint8_t open() override
    {
        if (recording) return recording->open();
        opened = true;
        return 0;
    }
    bool isOpen() const override { return recording ? recording->isOpen() : opened; }
    void close() override
    {
        if (recording) recording->close();
        opened = false;
    }
    std::unique_ptr<SavedLineState> saveState() override
    {
        return recording ? recording->saveState() : std::make_unique<SavedLineState>();
    }
    bool restoreState(const SavedLineState& state) override
    {
        return recording ? recording->restoreState(state) : true;
    }
    bool getSettings(LineSettings& out) override
    {
        if (recording) return recording->getSettings(out);
        out = settings;
        return opened;
    }
    bool setSettings(const LineSettings& in) override
    {
        if (recording) return recording->setSettings(in);
        settings = in;
        return opened;
    }
    size_t write(const uint8_t* bytes, size_t count, uint32_t timeout) override
    {
        return recording ? recording->write(bytes, count, timeout) : count;
    }
    size_t read(uint8_t* buffer, size_t count, uint32_t total, uint32_t interval) override
    {
        if (recording) {
            const size_t got = recording->read(buffer, count, total, interval);
            heard.insert(heard.end(), buffer, buffer + got);
            return got;
        }
        const fuzz::Bytes bytes = device->take(count);
        std::copy(bytes.begin(), bytes.end(), buffer);
        return bytes.size();
    }
    bool takeErrors(uint32_t& errors) override
    {
        if (recording) return recording->takeErrors(errors);
        errors = 0;
        return true;
    }
    void clearBreak() override
    {
        if (recording) recording->clearBreak();
    }
    void purge(bool input, bool output) override
    {
        if (recording) recording->purge(input, output);
    }
    bool setModemControl(ModemControl line, bool on) override
    {
        return recording ? recording->setModemControl(line, on) : true;
    }
    bool modemStatus(uint32_t& status) override
    {
        if (!recording) {
            status = modem;
            return true;
        }
        const bool ok = recording->modemStatus(status);
        modem |= status;
        return ok;
    }
    void pause(uint32_t milliseconds) override
    {
        if (recording) recording->pause(milliseconds);
    }

    std::unique_ptr<SimulatedSerialLine> recording;
    fuzz::Bytes heard;
    uint32_t modem = 0;

private:
    fuzz::Input* device = nullptr;
    LineSettings settings;
    bool opened = false;
};

std::unique_ptr<ProcessorCardReader> makeReader(uint8_t model, SerialPort& port)
{
    switch (model % 3) {
    case 0: return std::make_unique<Kestrel>(port);
    case 1: return std::make_unique<GemCore>(port);
    default: return std::make_unique<Pellan>(port);
    }
}

// Switching off may end in a status word too (the reader's answer to it).
void powerDown(ProcessorCardReader& reader)
{
    try {
        reader.PowerDown();
    } catch (const CommsException&) {
    }
}

// The sequence every run goes through.
void drive(ProcessorCardReader& reader, const std::vector<fuzz::Bytes>& apdus)
{
    try {
        reader.Open();
        reader.ResetCard();
    } catch (const CommsException&) {
        powerDown(reader);
        return;
    }
    try {
        reader.CardStatus();
    } catch (const CommsException&) {
    }
    for (const fuzz::Bytes& apdu : apdus) {
        // The card-command paths give at least the four header bytes in a 300-byte buffer.
        if (apdu.size() < 4) continue;
        uint8_t buffer[300] = {};
        std::copy(apdu.begin(), apdu.end(), buffer);
        uint16_t length = uint16_t(apdu.size());
        try {
            reader.Exchange(buffer, length, sizeof buffer);
        } catch (const CommsException&) {
            break;
        }
        if (length > sizeof buffer) std::abort();
    }
    powerDown(reader);
}

const std::vector<fuzz::Bytes> seedApdus = {
    {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},  // data to the card
    {0x00, 0x84, 0x00, 0x00, 0x08},  // data from the card
    {0x00, 0x20, 0x00, 0x00},  // neither
};

template <class Device>
void recordSeed(uint8_t model, const std::string& file)
{
    Device simulated;
    auto made = std::make_unique<FuzzLine>(static_cast<SerialDevice&>(simulated));
    FuzzLine& line = *made;
    SerialPort port(1, std::move(made));
    if (port.open() != serialOk) std::abort();
    drive(*makeReader(model, port), seedApdus);
    fuzz::Bytes seed = {model, uint8_t(line.modem), uint8_t(seedApdus.size())};
    for (const fuzz::Bytes& apdu : seedApdus) {
        seed.push_back(uint8_t(apdu.size()));
        seed.insert(seed.end(), apdu.begin(), apdu.end());
    }
    seed.insert(seed.end(), line.heard.begin(), line.heard.end());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::enterWorkFolder(argc, argv);  // settings and home inside the private folder
    if (const char* folder = getenv("QVFUZZSERIALSEEDS")) {
        const std::string at(folder);
        recordSeed<KestrelDevice>(0, at + "/kestrel");
        recordSeed<GemCoreDevice>(1, at + "/gemcore");
        recordSeed<PellanDevice>(2, at + "/pellan");
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t model = input.byte();
    const uint32_t modem = input.byte();
    std::vector<fuzz::Bytes> apdus(input.byte() % 4);
    for (fuzz::Bytes& apdu : apdus) apdu = input.piece(261);
    SerialPort port(1, std::make_unique<FuzzLine>(input, modem));
    if (port.open() != serialOk) std::abort();
    drive(*makeReader(model, port), apdus);
    return 0;
}
