#include "sim/CardKeyFile.h"

#include <fstream>
#include <sstream>

#include "crypto/KeyFileGrammar.h"

namespace tessaline {

// The file's declarations go onto the keys as call 73 puts them into a machine: an
// undeclared polynomial leaves the card's as it was.
std::string parseCardKeys(std::string_view text, CardKeys& keys)
{
    KeyFileContents contents;
    if (const std::optional<KeyFileSyntaxError> error = parseKeyFile(keyFileTextReader(text), contents))
        return std::string(error->reason) + " in line " + std::to_string(error->line);
    if (contents.polynomialA != KeyFileContents::undeclared) keys.polynomialA = contents.polynomialA;
    if (contents.polynomialB != KeyFileContents::undeclared) keys.polynomialB = contents.polynomialB;
    for (size_t n = 0; n < keys.keys.size(); ++n)
        if (contents.keys[n]) keys.keys[n] = std::move(contents.keys[n]->bytes);
    return {};
}

std::string readCardKeyFile(const std::string& path, CardKeys& keys)
{
    // Binary mode may leave a carriage return at the line ends, which isBlank() skips.
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot read the key file " + path;
    std::ostringstream text;
    text << file.rdbuf();
    return parseCardKeys(text.str(), keys);
}

}  // namespace tessaline
