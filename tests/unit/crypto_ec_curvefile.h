// Reads the test curves in tests/data/ec16x_curve.txt: curves found with pari/gp together
// with pari's own scalar multiples (tools/curvegen), so the tests need no pari.
#pragma once

#include "crypto/BigNumber.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaline {

// Expected values for one curve, filled by the constructor and then read directly by the tests. A
// tag absent from the file leaves its field at the default, for example c = 2.
struct CurveFile {
    using Bytes = std::vector<uint8_t>;
    struct Multiple {
        BigNumber k;
        Bytes x, y;
    };

    uint8_t a = 0;
    Bytes b;
    BigNumber r;
    uint8_t c = 2;
    Bytes gx, gy;
    uint8_t gBit = 0;
    Bytes px, py;
    std::vector<Multiple> multiplesOfG, multiplesOfP, secretsWithP;

    // Takes two digits per byte and ignores an odd digit at the end. Fields read with [0]
    // therefore need at least two digits in the file.
    static Bytes hex(const std::string& text)
    {
        Bytes out;
        for (size_t i = 0; i + 1 < text.size(); i += 2)
            out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        return out;
    }

    // Multiplies by ten and adds per digit: "123" goes through 1, 12 and 123. Characters are not
    // checked, so the text must be plain digits.
    static BigNumber decimal(const std::string& text)
    {
        BigNumber n;
        for (char ch : text) {
            n.multiplyValue(10);
            n.addValue(uint32_t(ch - '0'));
        }
        return n;
    }

    // Pads to a fixed length, as keys and parameter blocks require.
    static Bytes bigEndian(const BigNumber& n, size_t length)
    {
        Bytes out(length);
        n.toBigEndianBytes(out.data(), length);
        return out;
    }

    explicit CurveFile(const std::string& name)
    {
        std::ifstream file(std::string(QV_TEST_DATA) + "/" + name);
        if (!file) throw std::runtime_error("missing " + name);
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream in(line);
            // Words missing from a line stay empty, and lines with an unknown tag are skipped.
            std::string tag, w1, w2, w3;
            in >> tag >> w1 >> w2 >> w3;
            if (tag == "a")
                a = hex(w1)[0];
            else if (tag == "b")
                b = hex(w1);
            else if (tag == "r")
                r = decimal(w1);
            else if (tag == "c")
                c = uint8_t(std::stoul(w1));
            else if (tag == "G")
                gx = hex(w1), gy = hex(w2), gBit = hex(w3)[0];
            else if (tag == "P")
                px = hex(w1), py = hex(w2);
            else if (tag == "kG")
                multiplesOfG.push_back({decimal(w1), hex(w2), hex(w3)});
            else if (tag == "kP")
                multiplesOfP.push_back({decimal(w1), hex(w2), hex(w3)});
            else if (tag == "sP")
                secretsWithP.push_back({decimal(w1), hex(w2), hex(w3)});
        }
    }
};

}  // namespace tessaline
