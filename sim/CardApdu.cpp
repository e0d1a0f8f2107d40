/*
 * Limits a response to the length the command asked for and keeps the surplus in pending, with its
 * status word in pendingSw. Later GET RESPONSE commands drain it in pieces; any other command
 * discards it.
 */
#include "sim/CardApdu.h"

namespace tessaline {

namespace {

// 61 xx and 6C xx count up to 255 bytes; 00 stands for 256 or more.
uint8_t countByte(size_t count) { return count > 255 ? 0 : uint8_t(count); }

bool isGetResponse(const Bytes& command) { return command.size() >= 4 && command[0] == 0x00 && command[1] == 0xC0; }

}  // namespace

std::optional<size_t> expectedLength(const Bytes& command)
{
    uint8_t le = 0;
    // Five bytes are a header and Le; longer commands need Lc + 6 bytes, so Lc 02 with 8 bytes has
    // an Le and with 7 has none.
    if (command.size() == 5)
        le = command[4];
    else if (command.size() > 5 && command.size() == size_t(command[4]) + 6)
        le = command.back();
    else
        return std::nullopt;
    return le ? le : 256;
}

Bytes CardApdu::answer(const Bytes& command)
{
    if (isGetResponse(command)) return serveGetResponse(command);
    pending.clear();
    // Asked before processCommand, so the reply reflects the handler's state ahead of this
    // command.
    const bool bounded = command.size() >= 4 && handler.answerBoundedByLe(command.data());
    Bytes response = handler.processCommand(command);
    const std::optional<size_t> wanted = bounded ? expectedLength(command) : std::nullopt;
    if (!wanted || response.size() < 2 || response.size() - 2 <= *wanted) return response;

    const size_t dataLength = response.size() - 2;
    if (handler.answersWrongLeWith6C(command.data())) return {0x6C, countByte(dataLength)};
    // With Le 00 and 300 data bytes, 256 go out now and 44 wait, announced as 61 2C.
    pending.assign(response.begin() + long(*wanted), response.end() - 2);
    pendingSw[0] = response[dataLength];
    pendingSw[1] = response[dataLength + 1];
    response.resize(*wanted);
    response.insert(response.end(), {0x61, countByte(pending.size())});
    return response;
}

Bytes CardApdu::serveGetResponse(const Bytes& command)
{
    // As under T=0: with nothing waiting the card has nothing more to say.
    if (pending.empty()) return {0x90, 0x00};
    // With 44 bytes waiting and an Le of 16, 16 go out with 61 1C; the saved status word follows
    // only the last piece.
    const size_t n = std::min(expectedLength(command).value_or(256), pending.size());
    Bytes response(pending.begin(), pending.begin() + long(n));
    pending.erase(pending.begin(), pending.begin() + long(n));
    if (pending.empty())
        response.insert(response.end(), {pendingSw[0], pendingSw[1]});
    else
        response.insert(response.end(), {0x61, countByte(pending.size())});
    return response;
}

}  // namespace tessaline
