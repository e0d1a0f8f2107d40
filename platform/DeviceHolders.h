// Who else has a terminal device open. A lock and exclusive mode keep out the programs
// that come later; a program that opened the device first and took no lock (a plain
// cat on the port) is found only among the processes' open descriptors.
#pragma once

namespace tessaline {

// Whether a process other than this one has the character device behind fd open. Only
// the processes whose descriptors this one may look at are seen: every process for
// root, the user's own otherwise.
bool openInAnotherProcess(int fd);

}  // namespace tessaline
