// The simulated reader devices by model name ("Pellan", "EM-Marin", "Kestrel",
// "GemCore", in any letter case); null for a name that is none of them.
#pragma once

#include "sim/SerialDevice.h"

#include <memory>
#include <string>

namespace tessaline {

std::unique_ptr<SerialDevice> makeSerialDevice(const std::string& model);

}  // namespace tessaline
