/*
 * Compares the requested name with the known ones in turn and builds a new device for the first
 * match; the caller owns it and must keep it alive while a SimulatedSerialLine refers to it.
 */
#include "sim/SerialDevices.h"

#include "sim/EMMarinDevice.h"
#include "sim/GemCoreDevice.h"
#include "sim/KestrelDevice.h"
#include "sim/PellanDevice.h"

#include <strings.h>

namespace tessaline {

std::unique_ptr<SerialDevice> makeSerialDevice(const std::string& model)
{
    if (strcasecmp(model.c_str(), "Kestrel") == 0) return std::make_unique<KestrelDevice>();
    if (strcasecmp(model.c_str(), "EM-Marin") == 0) return std::make_unique<EMMarinDevice>();
    if (strcasecmp(model.c_str(), "Pellan") == 0) return std::make_unique<PellanDevice>();
    if (strcasecmp(model.c_str(), "GemCore") == 0) return std::make_unique<GemCoreDevice>();
    return nullptr;
}

}  // namespace tessaline
