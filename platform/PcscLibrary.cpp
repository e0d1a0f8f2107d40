#include "platform/PcscLibrary.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <time.h>
#include <vector>

namespace tessaline {

namespace {

// The same names and order as the service's library elsewhere, without the "A" suffix
// that marks the 8-bit text variants there: pcsc-lite has only those.
const char* const entryNames[13] = {
    "SCardEstablishContext", "SCardReleaseContext", "SCardSetAttrib", "SCardGetAttrib", "SCardListReaders",
    "SCardReconnect",        "SCardDisconnect",     "SCardConnect",   "SCardTransmit",  "SCardGetStatusChange",
    "SCardStatus",           "g_rgSCardT0Pci",      "g_rgSCardT1Pci",
};

template <typename Pointer>
void take(Pointer& slot, void* symbol)
{
    slot = reinterpret_cast<Pointer>(symbol);
}

}  // namespace

bool loadPcscLibrary(PcscEntryPoints& entries)
{
    const char* name = getenv("QVPCSCLIB");
    if (!name || !*name) name = "libpcsclite.so.1";
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;

    void* symbols[13];
    for (int i = 0; i < 13; ++i) {
        symbols[i] = dlsym(library, entryNames[i]);
        if (!symbols[i]) {
            dlclose(library);
            entries = PcscEntryPoints();
            return false;
        }
    }
    take(entries.SCardEstablishContext, symbols[0]);
    take(entries.SCardReleaseContext, symbols[1]);
    entries.SCardSetAttrib = symbols[2];
    entries.SCardGetAttrib = symbols[3];
    take(entries.SCardListReaders, symbols[4]);
    entries.SCardReconnect = symbols[5];
    take(entries.SCardDisconnect, symbols[6]);
    take(entries.SCardConnect, symbols[7]);
    take(entries.SCardTransmit, symbols[8]);
    take(entries.SCardGetStatusChange, symbols[9]);
    take(entries.SCardStatus, symbols[10]);
    take(entries.t0Pci, symbols[11]);
    take(entries.t1Pci, symbols[12]);
    // Loaded for good: the process keeps the library until it ends.
    return true;
}

enum class PcscCallKind { establish, release, list, statusChange, status, connect, transmit, disconnect };

struct PcscCalls::Job {
    const PcscEntryPoints* entries = nullptr;
    sem_t go;  // posted by the caller: a call is ready
    sem_t done;  // posted by the worker: its result is in
    PcscCallKind kind = PcscCallKind::connect;
    LONG result = SCARD_S_SUCCESS;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD mode = 0;  // share mode, disposition
    DWORD protocol = 0;  // protocols asked, then the active one
    DWORD state = 0;  // the reader's event state, the card's state
    DWORD length = 0;  // a buffer's capacity in, its count out
    bool wantNames = false;  // listReaders: the names, not only their size
    const SCARD_IO_REQUEST* pci = nullptr;
    std::string reader;
    std::vector<uint8_t> command;
    std::vector<uint8_t> answer;  // the card's answer, the ATR
    std::vector<char> names;
};

namespace {

void perform(PcscCalls::Job& job)
{
    const PcscEntryPoints& e = *job.entries;
    switch (job.kind) {
    case PcscCallKind::establish:
        job.result = e.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &job.context);
        break;
    case PcscCallKind::release: job.result = e.SCardReleaseContext(job.context); break;
    case PcscCallKind::list:
        job.result = e.SCardListReaders(job.context, nullptr, job.wantNames ? job.names.data() : nullptr, &job.length);
        break;
    case PcscCallKind::statusChange: {
        SCARD_READERSTATE state = {};
        state.szReader = job.reader.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        job.result = e.SCardGetStatusChange(job.context, 0, &state, 1);
        job.state = state.dwEventState;
        break;
    }
    case PcscCallKind::status:
        job.result =
            e.SCardStatus(job.card, nullptr, nullptr, &job.state, &job.protocol, job.answer.data(), &job.length);
        break;
    case PcscCallKind::connect:
        job.result = e.SCardConnect(job.context, job.reader.c_str(), job.mode, job.protocol, &job.card, &job.protocol);
        break;
    case PcscCallKind::transmit:
        job.result = e.SCardTransmit(job.card, job.pci, job.command.data(), DWORD(job.command.size()), nullptr,
                                     job.answer.data(), &job.length);
        break;
    case PcscCallKind::disconnect: job.result = e.SCardDisconnect(job.card, job.mode); break;
    }
}

void* worker(void* argument)
{
    PcscCalls::Job& job = *static_cast<PcscCalls::Job*>(argument);
    for (;;) {
        while (sem_wait(&job.go) != 0) {}
        perform(job);
        sem_post(&job.done);
    }
    return nullptr;
}

// Starts the worker with every signal blocked, so that signals still reach the main
// thread as before.
bool startWorker(PcscCalls::Job* job)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, worker, job);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) return false;
    // Never joined: a worker stuck in the service must not hold up the process end.
    pthread_detach(thread);
    return true;
}

}  // namespace

PcscCalls::PcscCalls(const PcscEntryPoints& entries) : entries(entries) {}

uint32_t PcscCalls::allowanceMs()
{
    const char* text = getenv("QVPCSCTESTLIMIT");
    if (!text || !*text) return serviceAllowanceMs;
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, 10);
    if (*end || value == 0 || value > serviceAllowanceMs) return serviceAllowanceMs;
    return uint32_t(value);
}

uint32_t PcscCalls::recordsLimitMs() { return std::min(recordsAllowanceMs, allowanceMs()); }

LONG PcscCalls::run(uint64_t limitMs)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(limitMs / 1000);
    deadline.tv_nsec += long(limitMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    sem_post(&job->go);
    while (sem_clockwait(&job->done, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == EINTR) continue;
        // The answer may have come just as the wait ended.
        if (sem_trywait(&job->done) == 0) break;
        isStuck = true;
        job = nullptr;  // the worker's now
        return SCARD_E_TIMEOUT;
    }
    return job->result;
}

LONG PcscCalls::prepare()
{
    if (isStuck) return SCARD_E_TIMEOUT;
    if (started) return SCARD_S_SUCCESS;
    if (!job) {
        job = new Job;
        job->entries = &entries;
        sem_init(&job->go, 0, 0);
        sem_init(&job->done, 0, 0);
    }
    // A process that cannot start a thread is out of memory as the service sees it.
    if (!startWorker(job)) return SCARD_E_NO_MEMORY;
    started = true;
    return SCARD_S_SUCCESS;
}

// Asked of the daemon's own records, which it answers while a reader's driver hangs
// (seen with pcscd 1.9.9): the shorter limit.

LONG PcscCalls::establishContext(SCARDCONTEXT& context)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::establish;
    job->context = 0;
    const LONG result = run(recordsLimitMs());
    if (result == SCARD_S_SUCCESS) context = job->context;
    return result;
}

LONG PcscCalls::releaseContext(SCARDCONTEXT context)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::release;
    job->context = context;
    return run(recordsLimitMs());
}

LONG PcscCalls::listReaders(SCARDCONTEXT context, char* names, DWORD& size)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::list;
    job->context = context;
    job->wantNames = names != nullptr;
    if (names && job->names.size() < size) job->names.resize(size);
    job->length = size;
    const LONG result = run(recordsLimitMs());
    if (result == SCARD_E_TIMEOUT) return result;
    if (result == SCARD_S_SUCCESS && names) memcpy(names, job->names.data(), std::min<DWORD>(job->length, size));
    size = job->length;
    return result;
}

LONG PcscCalls::getStatusChange(SCARDCONTEXT context, const char* reader, DWORD& eventState)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::statusChange;
    job->context = context;
    job->reader = reader;
    job->state = 0;
    const LONG result = run(recordsLimitMs());
    if (result != SCARD_E_TIMEOUT) eventState = job->state;
    return result;
}

LONG PcscCalls::status(SCARDHANDLE card, DWORD& state, DWORD& protocol, uint8_t* atr, DWORD& atrLength)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::status;
    job->card = card;
    job->state = 0;
    job->protocol = 0;
    if (job->answer.size() < atrLength) job->answer.resize(atrLength);
    job->length = atrLength;
    const LONG result = run(recordsLimitMs());
    if (result == SCARD_E_TIMEOUT) return result;
    state = job->state;
    protocol = job->protocol;
    if (result == SCARD_S_SUCCESS) memcpy(atr, job->answer.data(), std::min<DWORD>(job->length, atrLength));
    atrLength = job->length;
    return result;
}

// These wait for the reader's driver, and so for the card: the service's allowance.

LONG PcscCalls::connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols, SCARDHANDLE& card,
                        DWORD& activeProtocol)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::connect;
    job->context = context;
    job->reader = reader;
    job->mode = shareMode;
    job->protocol = protocols;
    job->card = 0;
    const LONG result = run(allowanceMs());
    if (result == SCARD_S_SUCCESS) {
        card = job->card;
        activeProtocol = job->protocol;
    }
    return result;
}

LONG PcscCalls::transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const uint8_t* command, DWORD length,
                         uint8_t* answer, DWORD& answerLength, uint32_t cardWaitMs)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::transmit;
    job->card = card;
    job->pci = pci;
    // Sized once and then only grown: no allocation per call.
    job->command.assign(command, command + length);
    if (job->answer.size() < answerLength) job->answer.resize(answerLength);
    job->length = answerLength;
    const LONG result = run(uint64_t(cardWaitMs) + allowanceMs());
    if (result != SCARD_E_TIMEOUT) {
        if (result == SCARD_S_SUCCESS) memcpy(answer, job->answer.data(), std::min<DWORD>(job->length, answerLength));
        answerLength = job->length;
    }
    return result;
}

LONG PcscCalls::disconnect(SCARDHANDLE card, DWORD disposition)
{
    if (const LONG code = prepare(); code != SCARD_S_SUCCESS) return code;
    job->kind = PcscCallKind::disconnect;
    job->card = card;
    job->mode = disposition;
    return run(allowanceMs());
}

}  // namespace tessaline
