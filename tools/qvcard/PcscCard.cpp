/*
 * Connects to vpcd as a TCP client and plays a smart card for it until stopped, pulled or
 * disconnected. servePcscCard reads one length-prefixed message at a time, keeps the reset state,
 * the ATR and a command count in local variables, and sends at most one answer before it reads
 * again. Commands for a T=1 card go to it whole; those for a T=0 card pass through exchangeT0Tpdu.
 * A socket helper that returns false ends the session.
 */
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

// Returns a connected socket that the caller must close, or -1 when stopping was set first; throws
// when the name does not resolve or the time runs out.
int connectTo(const PcscCardSettings& settings, const std::atomic<bool>& stopping)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(settings.port);
    if (int error = getaddrinfo(settings.host.c_str(), service.c_str(), &hints, &found))
        throw std::runtime_error("cannot resolve " + settings.host + ": " + gai_strerror(error));
    // vpcd may still be starting with pcscd: try for ten seconds.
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
            // Saved before close, which may overwrite errno.
            lastError = errno;
            close(s);
        }
        if (std::chrono::steady_clock::now() > limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    freeaddrinfo(found);
    if (stopping) return -1;
    throw std::runtime_error("cannot reach vpcd at " + settings.host + ":" + service + ": " + strerror(lastError));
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

// Sends the header alone, then lets the card's procedure bytes decide what moves next; i counts
// how much of out is used.
Bytes exchangeT0Tpdu(TessalineCard& card, const uint8_t* tpdu, size_t count)
{
    if (count < 5) return {0x67, 0x00};
    const uint8_t ins = tpdu[1];
    const uint8_t* data = tpdu + 5;
    // Bytes after the header mean that the command sends data; then only procedure bytes and the
    // status are expected back.
    size_t toSend = count - 5;
    // Data from the card: P3 bytes, 0 meaning 256.
    size_t toReceive = toSend ? 0 : (tpdu[4] ? tpdu[4] : 256);

    Bytes response;
    Bytes out = card.transmitT0(tpdu, 5);
    size_t i = 0;
    // Every pass takes at least one byte or ends: a card that stops talking ends it.
    for (int steps = 0; steps < 2000; ++steps) {
        if (i >= out.size()) break;
        const uint8_t b = out[i++];
        // 60 only asks the reader to wait, so it is skipped before the status test, which would
        // take it for SW1.
        if (b == 0x60) continue;
        if (isStatusByte(b)) {
            if (i >= out.size()) break;
            response.push_back(b);
            response.push_back(out[i]);
            return response;
        }
        // The lowest bit of INS is ignored. For INS A4, the card's A4 or A5 asks for all that
        // remains and 5A or 5B for a single byte; anything else breaks off the exchange.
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
            // Bounded by what the command still expects and by what the card has put out, so the
            // copy cannot run past out.
            const size_t n = std::min(all ? toReceive : size_t(1), out.size() - i);
            response.insert(response.end(), out.begin() + long(i), out.begin() + long(i + n));
            i += n;
            toReceive -= n;
        }
    }
    // A card that breaks off: what a reader reports for a card gone mute.
    return {0x6F, 0x00};
}

void servePcscCard(TessalineCard& card, const SlotSettings& slot, const PcscCardSettings& settings, MessageLog& log,
                   const std::atomic<bool>& stopping)
{
    const int socket = connectTo(settings, stopping);
    if (socket < 0) return;
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    log.note("qvcard: serving vpcd " + where);

    Bytes atr;
    unsigned commands = 0;
    bool isReset = false;
    while (!stopping) {
        uint8_t length[2];
        if (!readAll(socket, length, 2, stopping)) break;
        Bytes payload(size_t(length[0] << 8 | length[1]));
        if (!readAll(socket, payload.data(), payload.size(), stopping)) break;

        Bytes answer;
        // A single byte is a control code, and continue skips the reply, so only getAtr answers.
        // Any other length, zero included, counts as a command.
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
                // The ATR may be asked for before any power-on; it is then built without a card
                // reset, and isReset stays false.
                if (atr.empty()) atr = slot.atr ? *slot.atr : buildAtr(card.atrSettings);
                answer = atr;
                log.note("vpcd ATR <- " + hexBytes(answer.data(), answer.size()));
                break;
            default: log.note("vpcd control " + std::to_string(payload[0]) + " ignored"); continue;
            }
        } else {
            // Compared before the count goes up: with pauseAfter 2, two commands are answered and
            // the third is held without a reply until stopping.
            if (slot.pauseAfter && commands == *slot.pauseAfter) {
                log.note("vpcd " + where + " paused -> " + hexBytes(payload.data(), payload.size()));
                while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            }
            if (slot.pullAfter && commands == *slot.pullAfter) {
                log.note("vpcd " + where + " card pulled");
                card.pull();
                break;
            }
            ++commands;
            // A fixed size comes before the reset check and bypasses the card: answerSize 4 gives
            // 90 90 90 90.
            if (settings.answerSize)
                answer.assign(*settings.answerSize, 0x90);
            else if (!isReset)
                answer = {0x6F, 0x00};
            else if (card.usesT1())
                answer = card.processCommand(payload);
            else
                answer = exchangeT0Tpdu(card, payload.data(), payload.size());
            log.note("vpcd -> " + hexBytes(payload.data(), payload.size()) + " <- " +
                     hexBytes(answer.data(), answer.size()));
        }
        // The length field holds at most 65535; a longer answer ends the session instead of going
        // out cut.
        if (answer.size() > 0xFFFF || !sendMessage(socket, answer)) break;
    }
    close(socket);
    log.note("vpcd " + where + " disconnected");
}

}  // namespace tessaline
