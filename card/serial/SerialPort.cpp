#include "card/serial/SerialPort.h"

#include "platform/StatusWords.h"
#include "platform/Exceptions.h"

namespace tessaline {

namespace {

constexpr uint32_t writeMsPerByte = 100;
constexpr uint32_t writeConstantMs = 2000;

}  // namespace

SerialPort::SerialPort(int portNumber, std::unique_ptr<SerialLine> line) : portNumber(portNumber), line(std::move(line))
{
}

SerialPort::~SerialPort() { close(); }

uint8_t SerialPort::open()
{
    if (const uint8_t result = line->open(); result != 0) return result;
    // The state is saved only when none is held, so opening again without a close keeps the
    // original settings for close to restore.
    if (!savedSettings) {
        savedSettings = line->saveState();
        if (!savedSettings) {
            line->close();
            return serialNotOpen;
        }
    }
    clearBreak();
    purgeAll();
    clearBreak();
    return setTimeouts(1000, 1000);
}

void SerialPort::close()
{
    if (!isOpen()) return;
    if (savedSettings) {
        line->restoreState(*savedSettings);
        savedSettings.reset();
    }
    line->close();
}

uint8_t SerialPort::configurePort(uint32_t baud, bool ctsFlow, bool dtrOn)
{
    LineSettings settings;
    if (!isOpen() || !line->getSettings(settings)) return serialNotOpen;
    settings = {baud, 0, 1, false, ctsFlow};
    if (!line->setSettings(settings)) return serialNotOpen;
    // A line without modem signals (a pseudo-terminal) takes the settings all the same.
    line->setModemControl(ModemControl::dtr, dtrOn);
    line->setModemControl(ModemControl::rts, false);
    clearBreak();
    return serialOk;
}

uint8_t SerialPort::configureCardLine(uint32_t baud)
{
    LineSettings settings;
    if (!isOpen() || !line->getSettings(settings)) return serialNotOpen;
    settings = {baud, 2, 2, true, false};
    if (!line->setSettings(settings)) return serialNotOpen;
    line->setModemControl(ModemControl::dtr, false);
    line->setModemControl(ModemControl::rts, true);
    clearBreak();
    return serialOk;
}

uint8_t SerialPort::setParity(uint8_t parity)
{
    LineSettings settings;
    if (!isOpen() || !line->getSettings(settings)) return serialNotOpen;
    // Unlike the two configure methods, this one keeps the speed and flow control just read from
    // the line.
    settings.parity = parity;
    settings.stopBits = 2;
    if (!line->setSettings(settings)) return serialNotOpen;
    clearBreak();
    return serialOk;
}

uint8_t SerialPort::setTimeouts(uint32_t first, uint32_t next)
{
    // The first byte of a read may take first + 60 ms, every further byte next ms.
    readInterval = next;
    readMultiplier = next;
    // A read of n bytes may take readMultiplier * n + readConstant ms. With first 1,000 and next
    // 50 the constant is 1,010, so one byte may take 1,060 ms and three bytes 1,160. When next
    // exceeds first + 60 the constant is 0, because the unsigned subtraction would wrap.
    readConstant = first + 60 > next ? first + 60 - next : 0;
    immediateRead = false;
    return serialOk;
}

void SerialPort::clearBreak()
{
    if (isOpen()) line->clearBreak();
}

void SerialPort::purgeAll()
{
    if (isOpen()) line->purge(true, true);
}

void SerialPort::purgeReceive()
{
    if (isOpen()) line->purge(true, false);
}

void SerialPort::drain(uint32_t first, uint32_t next)
{
    // The first round waits first + 60 ms for a byte, later rounds next + 60. Each byte found also
    // discards whatever else has arrived. With drain(100, 60) a silent line is left after 160 ms,
    // and one that has sent something after 120 quiet ms.
    uint32_t t = first;
    for (unsigned taken = 0; taken < talkLimit; ++taken, t = next) {
        setTimeouts(t, t);
        clearBreak();
        uint8_t b;
        if (readNow(&b, 1) != 1) {
            clearBreak();
            return;
        }
        purgeReceive();
    }
}

uint8_t SerialPort::writeBytes(const uint8_t* bytes, uint16_t n)
{
    if (!isOpen()) return serialNotOpen;
    // The time allowed grows with the count: five bytes get 5 * 100 + 2,000 = 2,500 ms. A partial
    // write is reported as serialTimedOut.
    const size_t written = line->write(bytes, n, writeMsPerByte * n + writeConstantMs);
    return written == n ? serialOk : serialTimedOut;
}

uint8_t SerialPort::writeByte(uint8_t b) { return writeBytes(&b, 1); }

// One read under the time-outs in force; the count read.
uint8_t SerialPort::readNow(uint8_t* buffer, uint16_t n)
{
    if (immediateRead) return uint8_t(line->read(buffer, n, 0, 0));
    return uint8_t(line->read(buffer, n, readMultiplier * n + readConstant, readInterval));
}

uint8_t SerialPort::readBytes(uint8_t* buffer, uint16_t n, uint32_t first, uint32_t next)
{
    if (n > 1) {
        if (const uint8_t result = readBytes(buffer, 1, first, first); result != serialOk) return result;
        ++buffer;
        --n;
        first = next;
    }
    if (!isOpen()) return serialNotOpen;
    if (const uint8_t result = setTimeouts(first, next); result != serialOk) return result;

    // A break that was there before the read is ignored; one that comes during it is not.
    uint32_t errors = 0;
    if (!line->takeErrors(errors)) return serialLineError;
    if (errors & lineOverrun) throw CommsException(swDataOverrun);
    if (errors & ~lineBreak) return serialLineError;

    size_t got = line->read(buffer, n, readMultiplier * n + readConstant, readInterval);
    if (got < n && line->hungUp()) throw CommsException(swNoCardReader);

    if (!line->takeErrors(errors)) return serialLineError;
    if (errors & lineOverrun) throw CommsException(swDataOverrun);
    if (errors) return serialLineError;
    return got == n ? serialOk : serialTimedOut;
}

uint8_t SerialPort::pollByte(uint8_t* buffer)
{
    if (!isOpen()) return serialNotOpen;
    immediateRead = true;
    uint32_t errors = 0;
    if (!line->takeErrors(errors)) return serialLineError;
    if (readNow(buffer, 1) == 1) return serialOk;
    if (line->hungUp()) throw CommsException(swNoCardReader);
    return serialNoByte;
}

void SerialPort::setDtr()
{
    if (isOpen()) line->setModemControl(ModemControl::dtr, true);
}

void SerialPort::clearDtr()
{
    if (isOpen()) line->setModemControl(ModemControl::dtr, false);
}

void SerialPort::setRts()
{
    if (isOpen()) line->setModemControl(ModemControl::rts, true);
}

void SerialPort::clearRts()
{
    if (isOpen()) line->setModemControl(ModemControl::rts, false);
}

bool SerialPort::modemLine(uint32_t which)
{
    uint32_t status = 0;
    // A closed port or an unreadable status gives the same answer as a signal that is off.
    return isOpen() && line->modemStatus(status) && (status & which) != 0;
}

bool SerialPort::cts() { return modemLine(modemCts); }
bool SerialPort::dsr() { return modemLine(modemDsr); }
bool SerialPort::carrierDetect() { return modemLine(modemCarrier); }

void SerialPort::pause(uint32_t milliseconds) { line->pause(milliseconds); }

}  // namespace tessaline
