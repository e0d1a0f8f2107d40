/*
 * Stands in for a serial port by calling the device directly. A write reaches the device within
 * the call, while its answers are fetched by arrive, which read, takeErrors and purge run first so
 * that they see what is due by now. Received bytes and error flags are kept apart: reading bytes
 * leaves the flags standing until takeErrors collects them. Most calls fail until open has
 * succeeded.
 */
#include "sim/SimulatedSerialLine.h"

#include <thread>

namespace tessaline {

namespace {

struct SettingsState : SavedLineState {
    LineSettings settings;
};

}  // namespace

uint8_t SimulatedSerialLine::open()
{
    if (openResult != 0) return openResult;
    opened = true;
    return 0;
}

void SimulatedSerialLine::close()
{
    opened = false;
    if (dtr || rts) {
        dtr = rts = false;
        device.modemControl(false, false);
    }
}

std::unique_ptr<SavedLineState> SimulatedSerialLine::saveState()
{
    auto state = std::make_unique<SettingsState>();
    state->settings = settings;
    return state;
}

bool SimulatedSerialLine::restoreState(const SavedLineState& state)
{
    // The cast is unchecked, so the state must come from this class's own saveState.
    settings = static_cast<const SettingsState&>(state).settings;
    return true;
}

bool SimulatedSerialLine::getSettings(LineSettings& out)
{
    out = settings;
    return opened;
}

bool SimulatedSerialLine::setSettings(const LineSettings& in)
{
    if (!opened) return false;
    settings = in;
    settingsHistory.push_back(in);
    return true;
}

size_t SimulatedSerialLine::write(const uint8_t* bytes, size_t count, uint32_t)
{
    if (!opened) return 0;
    device.fromHost(bytes, count, settings);
    return count;
}

void SimulatedSerialLine::arrive()
{
    for (const DeviceOutput& o : device.takeDue(DeviceClock::now())) {
        pendingErrors |= o.errors;
        if (!o.isByte) continue;
        // A full queue keeps its old bytes and loses the new one, as the overrun flag then tells.
        if (received.size() >= receiveQueueSize) {
            pendingErrors |= lineOverrun;
            continue;
        }
        if (o.baud != settings.baud) {
            pendingErrors |= lineFraming;
            // The noise is repeatable: 3B sent at another speed is received as 9E.
            received.push_back(uint8_t(o.byte ^ 0xA5));
        } else {
            received.push_back(o.byte);
        }
    }
}

size_t SimulatedSerialLine::read(uint8_t* buffer, size_t count, uint32_t totalTimeout, uint32_t intervalTimeout)
{
    if (!opened) return 0;
    const auto deadline = DeviceClock::now() + std::chrono::milliseconds(totalTimeout);
    const bool immediate = totalTimeout == 0 && intervalTimeout == 0;
    size_t got = 0;
    auto lastByte = DeviceClock::now();
    for (;;) {
        arrive();
        while (got < count && !received.empty()) {
            buffer[got++] = received.front();
            received.pop_front();
            lastByte = DeviceClock::now();
        }
        if (got == count || immediate) return got;
        auto until = deadline;
        // The gap limit counts only once a byte is there. With a total of 500 ms and an interval
        // of 50, a lone byte at 100 ms ends the read at about 150.
        if (got > 0 && intervalTimeout > 0)
            until = std::min(until, lastByte + std::chrono::milliseconds(intervalTimeout));
        if (DeviceClock::now() >= until) return got;
        const auto next = device.nextDue();
        // Sleeps to the device's next due time if that is sooner, then loops to fetch it.
        std::this_thread::sleep_until(next ? std::min(*next, until) : until);
    }
}

bool SimulatedSerialLine::takeErrors(uint32_t& errors)
{
    if (!opened) return false;
    arrive();
    errors = pendingErrors;
    pendingErrors = 0;
    return true;
}

void SimulatedSerialLine::clearBreak()
{
    // Every pending error flag goes, not only the break.
    uint32_t discarded;
    takeErrors(discarded);
}

void SimulatedSerialLine::purge(bool input, bool)
{
    if (!input) return;
    // Fetches what is due first so that it is discarded too; bytes due later stay with the device
    // and still arrive.
    arrive();
    received.clear();
    device.hostPurged();
}

bool SimulatedSerialLine::setModemControl(ModemControl line, bool on)
{
    if (!opened || !modemSignals) return false;
    (line == ModemControl::dtr ? dtr : rts) = on;
    device.modemControl(dtr, rts);
    return true;
}

bool SimulatedSerialLine::modemStatus(uint32_t& status)
{
    if (!opened || !modemSignals) return false;
    status = device.modemStatus();
    return true;
}

void SimulatedSerialLine::pause(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tessaline
