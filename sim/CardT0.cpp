#include "sim/CardT0.h"

#include "sim/CardStatusWords.h"

namespace tessaline {

namespace {

constexpr uint8_t nullByte = 0x60;

void appendStatus(Bytes& out, uint8_t sw1, uint8_t sw2)
{
    out.push_back(sw1);
    out.push_back(sw2);
}

// P3 = 0 asks for 256 bytes when data comes from the card.
size_t outgoingLength(uint8_t p3) { return p3 == 0 ? 256 : p3; }

}  // namespace

void CardT0::reset()
{
    headerCount = 0;
    takingData = false;
    command.clear();
    pending.clear();
}

Bytes CardT0::receive(const uint8_t* bytes, size_t count)
{
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        if (!takingData) {
            header[headerCount++] = bytes[i];
            if (headerCount == 5) {
                headerCount = 0;
                headerComplete(out);
            }
            continue;
        }
        command.push_back(bytes[i]);
        if (command.size() == size_t(5 + header[4])) {
            takingData = false;
            answerOrHold(handler.processCommand(command), out);
        } else if (byteByByte) {
            sendProcedureByte(uint8_t(~header[1]), out);
        }
    }
    // Bytes that only fill a header give no output, so the switch stays set until an answer has a
    // byte to lose.
    if (dropNextByte && !out.empty()) {
        dropNextByte = false;
        out.pop_back();
    }
    return out;
}

void CardT0::headerComplete(Bytes& out)
{
    const uint8_t ins = header[1];
    if ((ins & 0xF0) == 0x60 || (ins & 0xF0) == 0x90) {
        appendStatus(out, uint8_t(cardSwInsNotSupported >> 8), uint8_t(cardSwInsNotSupported));
        return;
    }
    if (wrongProcedureByte) {
        wrongProcedureByte = false;
        out.push_back(uint8_t(ins + 0x22));
        return;
    }
    if (header[0] == 0x00 && ins == 0xC0) {
        serveGetResponse(out);
        return;
    }
    pending.clear();

    const T0Direction direction = handler.commandDirection(header);
    if (direction == T0Direction::unknown) {
        // Refused before any data moves: no procedure byte, so the terminal sends nothing more.
        appendStatus(out, uint8_t(cardSwInsNotSupported >> 8), uint8_t(cardSwInsNotSupported));
        return;
    }
    if (direction == T0Direction::incoming) {
        command.assign(header, header + 5);
        if (header[4] == 0) {
            // No data: the procedure byte, then at once the answer.
            sendProcedureByte(ins, out);
            answerOrHold(handler.processCommand(Bytes(header, header + 4)), out);
            return;
        }
        takingData = true;
        sendProcedureByte(byteByByte ? uint8_t(~ins) : ins, out);
        return;
    }

    const Bytes response = handler.processCommand(Bytes(header, header + 5));
    const size_t dataLength = response.size() - 2;
    const uint8_t sw1 = response[dataLength], sw2 = response[dataLength + 1];
    if (dataLength == 0) {
        appendStatus(out, sw1, sw2);
    } else if (dataLength != outgoingLength(header[4])) {
        if (handler.answersWrongLeWith6C(header))
            appendStatus(out, 0x6C, uint8_t(dataLength));
        else
            answerOrHold(response, out);
    } else {
        sendData(response.data(), dataLength, out);
        appendStatus(out, sw1, sw2);
    }
}

void CardT0::serveGetResponse(Bytes& out)
{
    const size_t wanted = outgoingLength(header[4]);
    // The executor asks for the Le of a command answered 90 00 even when there was
    // nothing to answer; the card then has nothing more to say.
    if (pending.empty()) {
        appendStatus(out, 0x90, 0x00);
        return;
    }
    // With 20 bytes pending, P3 = 0 gets 6C 14 and takes nothing; P3 = 8 gets 8 bytes and 61 0C.
    if (wanted > pending.size()) {
        appendStatus(out, 0x6C, uint8_t(pending.size()));
        return;
    }
    sendData(pending.data(), wanted, out);
    pending.erase(pending.begin(), pending.begin() + long(wanted));
    if (pending.empty())
        appendStatus(out, pendingSw[0], pendingSw[1]);
    else
        appendStatus(out, 0x61, uint8_t(pending.size()));
}

// Response data that the terminal did not ask for in the command waits for GET RESPONSE.
void CardT0::answerOrHold(const Bytes& response, Bytes& out)
{
    const size_t dataLength = response.size() - 2;
    if (dataLength == 0) {
        appendStatus(out, response[0], response[1]);
        return;
    }
    pending.assign(response.begin(), response.end() - 2);
    pendingSw[0] = response[dataLength];
    pendingSw[1] = response[dataLength + 1];
    // 256 bytes become 61 00, in which 00 stands for 256 as it does in P3.
    appendStatus(out, 0x61, uint8_t(dataLength));
}

void CardT0::sendProcedureByte(uint8_t procedure, Bytes& out) const
{
    out.insert(out.end(), nullBytes, nullByte);
    out.push_back(procedure);
}

void CardT0::sendData(const uint8_t* data, size_t count, Bytes& out) const
{
    if (!byteByByte) {
        sendProcedureByte(header[1], out);
        out.insert(out.end(), data, data + count);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        sendProcedureByte(uint8_t(~header[1]), out);
        out.push_back(data[i]);
    }
}

}  // namespace tessaline
