// The unit tests' machine with the executor's services attached, for tests of system
// calls, the card instruction and whatever else reaches the services.
#pragma once

#include "services/MachineServices.h"
#include "services/SystemCalls.h"
#include "services/TraceLog.h"
#include "VmTestMachine.h"

namespace tessaline {

class TestMachine : public VmTestMachine {
public:
    using VmTestMachine::VmTestMachine;

    TraceLog traceLog;  // this machine's stand-in for the process's log
    MachineServices attached{*this, traceLog};
};

}  // namespace tessaline
