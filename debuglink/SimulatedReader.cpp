#include "debuglink/SimulatedReader.h"

#include "debuglink/LinkBlock.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace tessaline {

namespace {

std::string portText(int port) { return "COM" + std::to_string(port); }

}  // namespace

SimulatedReader::SimulatedReader(int port, DebuggerCard& card) : port(port), card(card), pid(port - 196)
{
    if (port < 201 || port > 204)
        throw LinkError("port " + std::to_string(port) + " is not a virtual reader port (201-204)");
    block.Open(LinkBlock::name, LinkBlock::size);
    // The block stays held until the port is ready. An executor that sees the PID taken
    // writes its request under the block mutex and signals the port after it, so the reset
    // of the port event below clears only a request left by a killed executor (nobody
    // waits for it, and its answer could meet the next executor's), never one meant for
    // this reader.
    BlockLock lock(block);
    if (!LinkBlock::signOrCheck(block.view)) {
        throw LinkError("the shared block is of an incompatible version");
    }

    bool existed = false;
    if (int error = pidMutex.create(pidMutexName(pid), true, existed))
        throw LinkError("cannot make the PID mutex of " + portText(port) + ": error " + std::to_string(error));
    if (existed && pidMutex.wait(0) == WaitResult::timeout)
        throw LinkError(portText(port) + " is served by another process");

    try {
        char name[64];
        snprintf(name, sizeof name, portEventFormat, port);
        if (int error = portEvent.create(name))
            throw LinkError("cannot make the event of " + portText(port) + ": error " + std::to_string(error));
        if (int error = terminalEvent.create(terminalEventName))
            throw LinkError("cannot make the terminal event: error " + std::to_string(error));
        portEvent.reset();
        setWindowHandle(uint32_t(getpid()));
    } catch (...) {
        pidMutex.release();
        throw;
    }
}

SimulatedReader::~SimulatedReader()
{
    try {
        setWindowHandle(0);
    } catch (const std::exception&) {
        // Leaving anyway; the PID below is what other processes look at.
    }
    pidMutex.release();
    pidMutex.close();
}

uint32_t SimulatedReader::executorHolder()
{
    if (!executorMutex.isOpen() && executorMutex.open(pidMutexName(LinkBlock::executorPid)) != 0) return 0;
    return executorMutex.holder();
}

void SimulatedReader::setWindowHandle(uint32_t value)
{
    BlockLock lock(block);
    memcpy(block.view + LinkBlock::windowHandles + 4 * size_t(pid), &value, 4);
}

bool SimulatedReader::serveOne(uint32_t timeoutMs)
{
    const WaitResult waited = portEvent.wait(timeoutMs);
    if (waited == WaitResult::failed)
        throw LinkError("waiting for " + portText(port) + " failed: error " + std::to_string(portEvent.error));
    if (waited != WaitResult::signalled) return false;

    LinkMessage message{port, 0, 0, {}, 0, {}, false};
    uint32_t requester;
    {
        BlockLock lock(block);
        requester = executorHolder();
        const uint8_t* view = block.view;
        message.code = view[LinkBlock::messageCode];
        message.linkByte = view[LinkBlock::linkByte];
        // The request was wiped by a new executor (its poster was killed), or the block
        // holds an answer: nobody waits for anything.
        if (message.code > vrmGenerateParityError) return true;
        if (message.code == vrmCommand) {
            uint32_t length;
            memcpy(&length, view + LinkBlock::dataLength, 4);
            if (length > LinkBlock::dataCapacity) length = LinkBlock::dataCapacity;
            message.request.assign(view + LinkBlock::data, view + LinkBlock::data + length);
        }
    }

    // The card works with the block left, so that a slow or stopped card never holds it.
    switch (message.code) {
    case vrmResetCard: message.result = card.resetCard(message.answer); break;
    case vrmCommand:
        message.result = card.command(message.request.data(), message.request.size(), message.answer);
        break;
    default: message.result = card.parityError(); break;
    }
    if (message.answer.size() > LinkBlock::dataCapacity) message.answer.resize(LinkBlock::dataCapacity);

    {
        BlockLock lock(block);
        // The executor that asked was killed while the card worked: its answer is dropped,
        // since a new executor may have posted its own request into the block meanwhile.
        const uint32_t now = executorHolder();
        if (requester == NamedMutex::ownerDied || now != requester) {
            message.requesterGone = true;
            if (observer) observer(message);
            return true;
        }
        uint8_t* view = block.view;
        if (message.code != vrmGenerateParityError) {
            const uint32_t length = uint32_t(message.answer.size());
            memcpy(view + LinkBlock::dataLength, &length, 4);
            if (length) memcpy(view + LinkBlock::data, message.answer.data(), length);
            view[LinkBlock::linkByte] = linkAnswer;
            view[LinkBlock::requestPending] = 0;
        }
        view[LinkBlock::messageCode] = message.result;
    }
    if (observer) observer(message);
    if (!terminalEvent.set())
        throw LinkError("cannot signal the terminal event: error " + std::to_string(terminalEvent.error));
    return true;
}

}  // namespace tessaline
