#include "tools/qvcard/PcscCard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tessaline {

namespace {

constexpr uint8_t powerOff = 0, powerOn = 1, resetCard = 2, getAtr = 4;

// Waits for readable data up to the poll step, so that stopping is seen.
bool waitReadable(int socket, const std::atomic<bool>& stopping)
{
    // poll wakes at least every 100 ms to look at stopping. A closed or broken connection also
    // counts as ready, and the read that follows finds the end or the error.
    while (!stopping) {
        pollfd p = {socket, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// Reads exactly count bytes; false at the end of the stream, an error or stopping.
bool readAll(int socket, uint8_t* into, size_t count, const std::atomic<bool>& stopping)
{
    while (count > 0) {
        if (!waitReadable(socket, stopping)) return false;
        // Delayed acknowledgements would hold each answer back for tens of milliseconds:
        // the kernel clears this switch after use, so it is set again before each read.
        const int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const ssize_t n = read(socket, into, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        count -= size_t(n);
    }
    return true;
}

bool writeAll(int socket, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the process. send may take only part, hence the loop.
        const ssize_t n = send(socket, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

bool sendMessage(int socket, const Bytes& payload)
{
    const uint8_t length[2] = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    Bytes message(length, length + 2);
    message.insert(message.end(), payload.begin(), payload.end());
    return writeAll(socket, message.data(), message.size());
}

// The first connection is tried once: where nothing listens, the user hears so at once
// rather than after a wait. A card going back in after a pull retries for ten seconds, as
// vpcd may be between two connections then.
int connectTo(const PcscCardSettings& settings, const std::atomic<bool>& stopping, bool retry)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(settings.port);
    if (int error = getaddrinfo(settings.host.c_str(), service.c_str(), &hints, &found))
        throw std::runtime_error("cannot resolve " + settings.host + ": " + gai_strerror(error));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int lastError = 0;
    while (!stopping) {
        for (addrinfo* a = found; a; a = a->ai_next) {
            const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) continue;
            if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
                freeaddrinfo(found);
                // Each message is written whole; Nagle would only hold it back.
                const int one = 1;
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return s;
            }
            lastError = errno;
            close(s);
        }
        if (!retry || std::chrono::steady_clock::now() > limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    freeaddrinfo(found);
    if (stopping) return -1;
    std::string text = "cannot reach vpcd at " + settings.host + ":" + service + ": " + strerror(lastError);
    if (lastError == ECONNREFUSED)
        text += " (the PC/SC service is not running, or its virtual reader driver vpcd listens elsewhere)";
    throw std::runtime_error(text);
}

bool isStatusByte(uint8_t b) { return (b & 0xF0) == 0x60 || (b & 0xF0) == 0x90; }

}  // namespace

bool parsePcscEndpoint(const std::string& text, PcscCardSettings& settings)
{
    // The last colon splits the text. ":4000" keeps the host already in settings and "host" keeps
    // the port, while "host:" fails on its empty digits.
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    if (!host.empty()) settings.host = host;
    if (colon == std::string::npos) return !host.empty();
    const std::string digits = text.substr(colon + 1);
    // Five digits at most keep stoi from overflowing; 99999 passes here and fails the range check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    settings.port = std::stoi(digits);
    return settings.port > 0 && settings.port < 65536;
}

Bytes exchangeT0Tpdu(TessalineCard& card, const uint8_t* tpdu, size_t count)
{
    if (count < 5) return {0x67, 0x00};
    const uint8_t ins = tpdu[1];
    const uint8_t* data = tpdu + 5;
    size_t toSend = count - 5;

    Bytes response;
    Bytes out = card.transmitT0(tpdu, 5);
    size_t i = 0;
    // Every pass takes at least one byte or ends: a card that stops talking ends it.
    for (int steps = 0; steps < 2000; ++steps) {
        if (i >= out.size()) break;
        const uint8_t b = out[i++];
        if (b == 0x60) continue;
        if (isStatusByte(b)) {
            if (i >= out.size()) break;
            response.push_back(b);
            response.push_back(out[i]);
            return response;
        }
        const bool all = (b & 0xFE) == (ins & 0xFE);
        const bool one = ((b ^ 0xFF) & 0xFE) == (ins & 0xFE);
        if (!all && !one) break;
        if (toSend) {
            const size_t n = all ? toSend : 1;
            out = card.transmitT0(data, n);
            data += n;
            toSend -= n;
            i = 0;
        } else {
            // Data from the card: all it sent before its status, up to 256 bytes. P3 = 0
            // is 256 bytes or a command without data (case 1); the card knows which.
            const size_t left = out.size() - i;
            const size_t n = all ? std::min<size_t>(left >= 2 ? left - 2 : 0, 256) : std::min<size_t>(left, 1);
            response.insert(response.end(), out.begin() + long(i), out.begin() + long(i + n));
            i += n;
        }
    }
    // A card that breaks off: what a reader reports for a card gone mute.
    return {0x6F, 0x00};
}

namespace {

// What a reader that takes whole APDUs does with a 61 xx: the card's data, as far as the
// Le asks.
Bytes fetchHeldData(TessalineCard& card, uint8_t le, uint8_t held)
{
    const size_t wanted = le ? le : 256;
    const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, uint8_t(std::min<size_t>(wanted, held ? held : 256))};
    return exchangeT0Tpdu(card, getResponse, 5);
}

}  // namespace

Bytes exchangeT0Apdu(TessalineCard& card, const uint8_t* apdu, size_t count, bool t1Offered)
{
    if (count < 4) return {0x67, 0x00};
    if (count == 4) {
        const uint8_t header[5] = {apdu[0], apdu[1], apdu[2], apdu[3], 0};
        return exchangeT0Tpdu(card, header, 5);
    }
    if (count == 5) {
        // Case 2: a 6C xx names the length to ask for again, a 61 xx the data held.
        Bytes answer = exchangeT0Tpdu(card, apdu, 5);
        if (!t1Offered || answer.size() != 2) return answer;
        // Never more than the Le asks for: a longer answer stays 6C xx, as under T=1.
        if (answer[0] == 0x6C && (answer[1] ? answer[1] : 256) <= (apdu[4] ? apdu[4] : 256)) {
            const uint8_t again[5] = {apdu[0], apdu[1], apdu[2], apdu[3], answer[1]};
            return exchangeT0Tpdu(card, again, 5);
        }
        return answer[0] == 0x61 ? fetchHeldData(card, apdu[4], answer[1]) : answer;
    }
    const size_t lc = apdu[4];
    if (lc == 0 || (count != 5 + lc && count != 6 + lc)) return {0x67, 0x00};
    Bytes answer = exchangeT0Tpdu(card, apdu, 5 + lc);
    if (count == 5 + lc || answer.size() != 2 || answer[0] != 0x61) return answer;
    return fetchHeldData(card, apdu[count - 1], answer[1]);
}

namespace {

enum class Connection { ended, pulled };

// One stay in the reader: from connecting to vpcd until vpcd or the run ends it, or
// until the card is pulled after its last command (the connection then closes between
// two commands, which vpcd reports to pcscd as the card leaving).
Connection serveConnection(int socket, TessalineCard& card, const SlotSettings& slot, const PcscCardSettings& settings,
                           const std::string& where, unsigned& commands, MessageLog& log,
                           const std::atomic<bool>& stopping)
{
    Bytes atr;
    Bytes lastPolled;  // vpcd asks for the ATR twice a second: logged only when it changes
    bool isReset = false;
    while (!stopping) {
        uint8_t length[2];
        if (!readAll(socket, length, 2, stopping)) break;
        Bytes payload(size_t(length[0] << 8 | length[1]));
        if (!readAll(socket, payload.data(), payload.size(), stopping)) break;

        Bytes answer;
        if (payload.size() == 1) {
            switch (payload[0]) {
            case powerOff:
                isReset = false;
                log.note("vpcd power off");
                continue;
            case powerOn:
            case resetCard:
                atr = card.reset();
                if (slot.atr) atr = *slot.atr;
                isReset = true;
                log.note(payload[0] == powerOn ? "vpcd power on" : "vpcd reset");
                continue;
            case getAtr:
                if (atr.empty()) atr = slot.atr ? *slot.atr : buildAtr(card.atrSettings);
                answer = atr;
                if (answer != lastPolled) log.note("vpcd ATR <- " + hexBytes(answer.data(), answer.size()));
                lastPolled = answer;
                break;
            default: log.note("vpcd control " + std::to_string(payload[0]) + " ignored"); continue;
            }
        } else {
            if (slot.pauseAfter && commands == *slot.pauseAfter) {
                log.note("vpcd " + where + " paused -> " + hexBytes(payload.data(), payload.size()));
                while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            }
            ++commands;
            if (settings.answerSize)
                answer.assign(*settings.answerSize, 0x90);
            else if (!isReset)
                answer = {0x6F, 0x00};
            else if (const AtrProtocols offered = atrProtocols(atr); !offered.t0)
                answer = card.transmitApdu(payload);
            else
                // vpcd does not say which protocol pcscd chose: a card that offers T=0
                // answers in a way that is right under either.
                answer = exchangeT0Apdu(card, payload.data(), payload.size(), offered.t1);
            log.note("vpcd -> " + hexBytes(payload.data(), payload.size()) + " <- " +
                     hexBytes(answer.data(), answer.size()));
        }
        if (answer.size() > 0xFFFF || !sendMessage(socket, answer)) break;
        if (payload.size() > 1 && slot.pullAfter && commands == *slot.pullAfter) return Connection::pulled;
    }
    return Connection::ended;
}

// Waits the given milliseconds or until stopping; false when stopping.
bool waitFor(std::optional<unsigned> milliseconds, const std::atomic<bool>& stopping)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds.value_or(0));
    while (!stopping && (!milliseconds || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stopping;
}

}  // namespace

void servePcscCard(TessalineCard& card, const SlotSettings& slot, const PcscCardSettings& settings, MessageLog& log,
                   const std::atomic<bool>& stopping)
{
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    unsigned commands = 0;
    bool present = !slot.noCard && !(slot.pullAfter && *slot.pullAfter == 0);
    if (!present) {
        card.pull();
        log.note("qvcard: serving vpcd " + where + " without a card");
    }
    bool first = true;
    while (!stopping) {
        if (!present) {
            // Out of the reader until --insert-after puts it back, or for good.
            if (!waitFor(slot.insertAfter, stopping)) break;
            card.insert();
            present = true;
            log.note("vpcd " + where + " card inserted");
        }
        const int socket = connectTo(settings, stopping, !first);
        if (socket < 0) break;
        if (first) log.note("qvcard: serving vpcd " + where);
        first = false;
        const Connection end = serveConnection(socket, card, slot, settings, where, commands, log, stopping);
        close(socket);
        if (end == Connection::ended) {
            log.note("vpcd " + where + " disconnected");
            break;
        }
        log.note("vpcd " + where + " card pulled");
        card.pull();
        present = false;
    }
}

}  // namespace tessaline
