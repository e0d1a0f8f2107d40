// qvcard, the stand-in debugger: simulates Tessaline cards behind the virtual reader
// ports 201-204 for qvrun on the same machine, one card and one thread per port.
#include "debuglink/SimulatedReader.h"
#include "platform/Exceptions.h"
#include "tools/qvcard/CardSlot.h"
#include "tools/qvcard/MessageLog.h"
#include "tools/qvcard/Options.h"
#include "tools/qvcard/PcscCard.h"
#include "tools/qvcard/SerialMode.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaline {

namespace {

// One port: its card, the simulated reader that holds the port, and the serving loop.
struct Port {
    TessalineCard card;
    std::unique_ptr<CardSlot> slot;
    std::unique_ptr<SimulatedReader> reader;
};

void serve(Port& port, MessageLog& log, std::atomic<int>& failures)
{
    try {
        while (!stopping()) port.reader->serveOne(100);
    } catch (const std::exception& e) {
        log.note(std::string("qvcard: ") + e.what());
        fprintf(stderr, "qvcard: %s\n", e.what());
        ++failures;
        stopping() = true;
    }
}

// One card in a vpcd reader. The run ends with the last card: a pulled card leaves.
void servePcsc(TessalineCard& card, const SlotSettings& slot, const PcscCardSettings& settings, MessageLog& log,
               std::atomic<int>& failures)
{
    try {
        servePcscCard(card, slot, settings, log, stopping());
    } catch (const std::exception& e) {
        log.note(std::string("qvcard: ") + e.what());
        fprintf(stderr, "qvcard: %s\n", e.what());
        ++failures;
        stopping() = true;
    }
}

}  // namespace

}  // namespace tessaline

using namespace tessaline;

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    if (options.serial) return serveSerialMode(options);
    const CardKeys keys = readKeys(options);
    MessageLog log(options.logPath);
    if (!log.usable()) fail("cannot write the log " + options.logPath);
    endOnSignals();

    std::vector<std::unique_ptr<Port>> ports;
    try {
        for (int number : options.ports) {
            auto port = std::make_unique<Port>();
            setUpCard(port->card, options, keys);
            port->slot = std::make_unique<CardSlot>(port->card, options.slot, stopping());
            port->slot->onPause = [&log, number] { log.note("COM" + std::to_string(number) + " paused"); };
            port->reader = std::make_unique<SimulatedReader>(number, *port->slot);
            port->reader->observer = [&log](const LinkMessage& m) { log.message(m); };
            ports.push_back(std::move(port));
        }
    } catch (const LinkError& e) {
        fail(e.what());
    } catch (const FatalError& e) {
        fail(e.what());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    for (const auto& port : ports) log.note("qvcard: serving COM" + std::to_string(port->reader->port));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (auto& port : ports) threads.emplace_back(serve, std::ref(*port), std::ref(log), std::ref(failures));
    std::vector<std::unique_ptr<TessalineCard>> pcscCards;
    for (const PcscCardSettings& settings : options.pcscCards) {
        pcscCards.push_back(std::make_unique<TessalineCard>());
        TessalineCard& card = *pcscCards.back();
        setUpCard(card, options, keys);
        threads.emplace_back(servePcsc, std::ref(card), std::cref(options.slot), std::cref(settings), std::ref(log),
                             std::ref(failures));
    }
    for (std::thread& t : threads) t.join();
    ports.clear();
    log.note("qvcard: ended");
    return failures ? 1 : 0;
}
