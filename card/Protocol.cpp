/*
 * Carries answer-to-reset parameters between protocol objects and fetches the manager's time-out
 * through the reader.
 */
#include "card/Protocol.h"

#include "card/CardReader.h"
#include "card/ReaderManager.h"

namespace tessaline {

void Protocol::copyParameters(const Protocol& other)
{
    // The reader, protocolNumber, baudRate and t1Offered keep their values; Initialise must follow
    // to recompute the waiting times.
    fi = other.fi;
    di = other.di;
    extraGuardTime = other.extraGuardTime;
    waitingIntegerT0 = other.waitingIntegerT0;
    cwi = other.cwi;
    bwi = other.bwi;
    ifsc = other.ifsc;
}

uint32_t Protocol::responseTimeout() const
{
    if (!reader || !reader->manager) return 0;
    return reader->manager->responseTimeout;
}

}  // namespace tessaline
