// A machine whose reader manager makes the test reader with the stand-in card behind
// port 201 (through the manager's maker of virtual readers), with helpers to lay out
// card-command frames and run the card instruction.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/ReaderManager.h"
#include "card_test_reader.h"
#include "files_fixture.h"

namespace tessaline {

// The test reader plus the raw operations of library 192, which it lacks.
class RawTestReader : public TestCardReader {
public:
    using TestCardReader::TestCardReader;
    void Exchange(uint8_t* buffer, uint16_t& length, uint16_t capacity) override
    {
        commands.emplace_back(buffer, buffer + length);
        TestCardReader::Exchange(buffer, length, capacity);
        if (answerCut < length) length = answerCut;
    }
    void TransmitRaw(const uint8_t* bytes, uint16_t count, uint8_t* receive, uint16_t& receiveLength,
                     uint32_t firstTimeout, uint32_t nextTimeout) override
    {
        rawSent.assign(bytes, bytes + count);
        rawCapacity = receiveLength;
        rawTimeouts = {firstTimeout, nextTimeout};
        if (rawFailure) throw CommsException(rawFailure);
        // The answer: the bytes sent, repeated to fill the capacity.
        for (uint16_t i = 0; i < receiveLength; ++i) receive[i] = count ? bytes[i % count] : 0;
    }
    void GenerateParityError() override
    {
        if (rawFailure) throw CommsException(rawFailure);
        ++parityErrors;
    }

    std::vector<Bytes> commands;  // every command APDU as the reader got it
    std::vector<uint8_t> rawSent;
    uint16_t rawCapacity = 0;
    std::pair<uint32_t, uint32_t> rawTimeouts;
    uint16_t rawFailure = 0;
    unsigned parityErrors = 0;
    uint16_t answerCut = 0xFFFF;  // answers are cut to this many bytes (a T=1 card may send fewer than 2)
};

class CardMachine : public FileMachine {
public:
    static constexpr int port = 201;

    CardMachine()
    {
        current() = this;
        factories().makeVirtualReader = [](int) -> std::unique_ptr<ProcessorCardReader> {
            ++current()->readersMade;
            auto made = std::make_unique<RawTestReader>(current()->card);
            current()->reader = made.get();
            return made;
        };
        setSysByte(SysVar::ComPort, port);
    }
    ~CardMachine()
    {
        closeCardReaders(*this);
        current() = nullptr;
    }

    static CardMachine*& current()
    {
        static CardMachine* machine = nullptr;
        return machine;
    }

    void resetCard() { services->readerManager->getReader(port).ResetCard(); }

    void pushBytes(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t b : bytes) pushByte(b);
    }
    // A dynamic string variable holding the text.
    uint16_t variable(const std::string& text)
    {
        const uint16_t v = newVariable();
        std::memcpy(stringBuffer, text.data(), text.size());
        assignString({v, 255}, uint16_t(text.size()));
        return v;
    }
    // The n bytes just below sp.
    std::vector<uint8_t> top(unsigned n) const { return std::vector<uint8_t>(dataMemory + sp - n, dataMemory + sp); }
    // Runs the card instruction; returns the P-code error it raised (0: none).
    uint8_t cardCommand(uint8_t mode, uint8_t size)
    {
        setCode({0x7F, mode, size});
        return errorOf([&] { step(); });
    }

    // The makers of this machine's reader manager.
    ReaderFactories& factories() { return services->readerManager->makers; }

    TessalineCard card;
    RawTestReader* reader = nullptr;
    unsigned readersMade = 0;
};

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace tessaline
