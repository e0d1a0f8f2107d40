// qvcard --serial PATH --model NAME: a simulated serial reader device with the stand-in
// card, served on a pseudo-terminal whose other end is linked at PATH (or on the
// terminal device PATH itself), so that COM<n> pointed at PATH reaches it.
#pragma once

namespace tessaline {

struct Options;

int serveSerialMode(const Options& options);

}  // namespace tessaline
