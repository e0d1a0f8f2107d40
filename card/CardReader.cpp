#include "card/CardReader.h"

#include "platform/StatusWords.h"
#include "crypto/EncryptionParameters.h"
#include "platform/Exceptions.h"

namespace tessaline {

void ProcessorCardReader::setOwnedName(std::string text)
{
    ownedName = std::move(text);
    name = reinterpret_cast<const uint8_t*>(ownedName.data());
    nameLength = uint32_t(ownedName.size());
}

void ProcessorCardReader::setBorrowedName(const char* text, uint32_t length)
{
    ownedName.clear();
    name = reinterpret_cast<const uint8_t*>(text);
    nameLength = length;
}

ProcessorCardReader::ProcessorCardReader() = default;
ProcessorCardReader::~ProcessorCardReader() = default;

// The optional operations: a reader kind that cannot do one says so.
void ProcessorCardReader::T0NoData(const uint8_t*, uint8_t*, uint32_t) { throw CommsException(swCardReaderError); }

void ProcessorCardReader::T0SendData(const uint8_t*, uint8_t*, uint32_t) { throw CommsException(swCardReaderError); }

uint16_t ProcessorCardReader::T0ReceiveData(const uint8_t*, uint8_t*, uint32_t)
{
    throw CommsException(swCardReaderError);
}

void ProcessorCardReader::T1Block(const uint8_t*, uint16_t, uint8_t*, uint16_t&, uint16_t, uint32_t, uint32_t)
{
    throw CommsException(swCardReaderError);
}

void ProcessorCardReader::TransmitRaw(const uint8_t*, uint16_t, uint8_t*, uint16_t&, uint32_t, uint32_t)
{
    throw CommsException(swCardReaderError);
}

void ProcessorCardReader::PtsExchange(const uint8_t*, uint16_t, uint8_t*, uint16_t&, uint32_t, uint32_t)
{
    throw CommsException(swCardReaderError);
}

void ProcessorCardReader::GenerateParityError() { throw CommsException(swCardReaderError); }

// Does nothing instead of throwing, so a caller may flush a reader that has no line to quieten.
void ProcessorCardReader::FlushInput(uint32_t) {}

void ProcessorCardReader::exchangeCommand(EncryptionParameters& parameters, uint8_t* buffer, uint16_t& length,
                                          uint16_t capacity, uint16_t* cardStatus)
{
    CardStatus();
    if (cardState != cardIsReset) throw CommsException(swCardNotReset);

    // Le 00 expects 256 bytes; a command without Le expects none.
    uint16_t expectedLength = 0;
    if (length == 5 || (length > 5 && length == buffer[4] + 6))
        expectedLength = buffer[length - 1] == 0 ? 256 : buffer[length - 1];

    encryptor.beforeCommand(parameters, buffer, length);
    Exchange(buffer, length, capacity);
    encryptor.afterResponse(parameters, buffer, length);
    if (cardStatus && length >= 2) *cardStatus = uint16_t(buffer[length - 2] << 8 | buffer[length - 1]);

    // A successful answer says 90 00 when it brought the expected length, else 61 and
    // the length it brought (its low byte). An empty answer to Le 00 stays 90 00, as it
    // always was: 61 00 would announce 256 bytes.
    if (length >= 2 && isSuccessStatus(buffer[length - 2], buffer[length - 1])) {
        const uint16_t dataLength = length - 2;
        if (dataLength == expectedLength || (expectedLength == 256 && dataLength == 0)) {
            buffer[length - 2] = 0x90;
            buffer[length - 1] = 0x00;
        } else {
            buffer[length - 2] = 0x61;
            buffer[length - 1] = uint8_t(dataLength);
        }
    }
}

}  // namespace tessaline
