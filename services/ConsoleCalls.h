// Pieces of the console and clock calls that stand on their own.
#pragma once

#include <ctime>

namespace tessaline {

// The text of dateTimeText: "%s %s %02d %02d:%02d:%02d %4d" from the English weekday and
// month abbreviations, the day, the time and the year; exactly 24 characters and a NUL
// (the year keeps its last four digits).
void formatDateTime(const std::tm& time, char (&text)[25]);

}  // namespace tessaline
