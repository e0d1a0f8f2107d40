#include "tools/qvtool/AtrText.h"

#include "card/Atr.h"
#include "platform/StatusWordMeanings.h"

#include <cstdarg>
#include <cstdio>

namespace tessaline::qvtool {

namespace {

// ISO 7816-3 tables 7 and 8; 0 marks a reserved value.
constexpr unsigned fiTable[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr const char* fmaxTable[16] = {"4", "5", "6",   "8",  "12", "16", "20", "",
                                       "",  "5", "7.5", "10", "15", "20", "",   ""};
constexpr unsigned fmaxKhz[16] = {4000, 5000, 6000, 8000,  12000, 16000, 20000, 0,
                                  0,    5000, 7500, 10000, 15000, 20000, 0,     0};
constexpr unsigned diTable[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...)
{
    char text[400];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) text += format(i ? " %02X" : "%02X", bytes[i]);
    return text;
}

std::string bits(unsigned nibble)
{
    std::string text;
    for (int b = 3; b >= 0; --b) text += (nibble >> b & 1) ? '1' : '0';
    return text;
}

std::string speed(uint8_t ta1)
{
    const unsigned f = fiTable[ta1 >> 4], d = diTable[ta1 & 0x0F];
    if (f == 0 || d == 0)
        return format("Fi index %u, Di index %u: %s", ta1 >> 4, ta1 & 0x0F,
                      f == 0 && d == 0 ? "both reserved" : (f == 0 ? "Fi reserved" : "Di reserved"));
    return format("Fi = %u, Di = %u: %u cycles per ETU, %u bit/s at 4 MHz (fmax %s MHz: %u bit/s)", f, d, f / d,
                  unsigned(4000000ull * d / f), fmaxTable[ta1 >> 4], unsigned(fmaxKhz[ta1 >> 4] * 1000ull * d / f));
}

std::string globalByte(char kind, int i, uint8_t value)
{
    if (kind == 'A' && i == 1) return speed(value);
    if (kind == 'B' && i == 1) {
        if (value == 0) return "VPP is not electrically connected";
        static const char* const current[] = {"25 mA", "50 mA", "100 mA", "reserved"};
        return format("programming voltage P = %u V, current I = %s", value & 0x1F, current[value >> 5 & 3]);
    }
    if (kind == 'C' && i == 1) {
        if (value == 0xFF)
            return "extra guard time 255: the minimum character distance (12 ETU under T=0, 11 ETU under T=1)";
        return format("extra guard time %u ETU", value);
    }
    if (kind == 'A' && i == 2)
        return format("specific mode T=%u; %s; %s", value & 0x0F,
                      value & 0x80 ? "the mode cannot be changed" : "the mode can be changed",
                      value & 0x10 ? "parameters implicit (not from TA1)" : "parameters from TA1");
    if (kind == 'B' && i == 2) return format("programming voltage PI2 = %u", value);
    if (kind == 'C' && i == 2) return format("T=0 work waiting integer WI = %u", value);
    return "";
}

std::string specificByte(char kind, unsigned protocol, uint8_t value)
{
    if (protocol == 1) {
        if (kind == 'A') return format("T=1 IFSC = %u", value);
        if (kind == 'B') return format("T=1 BWI = %u, CWI = %u", value >> 4, value & 0x0F);
        if (kind == 'C') return format("T=1 error detection: %s", value & 1 ? "CRC" : "LRC");
    }
    if (protocol == 15) {
        if (kind == 'A') {
            static const char* const clockStop[] = {"not supported", "state L", "state H", "no preference"};
            std::string classes;
            if (value & 1) classes += " A (5 V)";
            if (value & 2) classes += " B (3 V)";
            if (value & 4) classes += " C (1.8 V)";
            return format("T=15 clock stop: %s; classes:%s", clockStop[value >> 6],
                          classes.empty() ? " none named" : classes.c_str());
        }
        if (kind == 'B') return format("T=15 standard or proprietary use contacts: %02X", value);
    }
    return format("for T=%u", protocol);
}

const char* tagName(unsigned tag)
{
    switch (tag) {
    case 1: return "country code";
    case 2: return "issuer identification number";
    case 3: return "card service data";
    case 4: return "initial access data";
    case 5: return "card issuer's data";
    case 6: return "pre-issuing data";
    case 7: return "card capabilities";
    case 8: return "status indicator";
    case 15: return "application identifier";
    default: return "unknown";
    }
}

// The compact-TLV objects of bytes [from, to).
void describeTlv(std::string& out, const uint8_t* h, size_t from, size_t to)
{
    for (size_t i = from; i < to;) {
        const unsigned tag = h[i] >> 4, length = h[i] & 0x0F;
        if (i + 1 + length > to) {
            out += format("  tag %X, length %u (%s): cut short, %u bytes left\n", tag, length, tagName(tag),
                          unsigned(to - i - 1));
            return;
        }
        out += format("  tag %X, length %u (%s): %s\n", tag, length, tagName(tag), hex(h + i + 1, length).c_str());
        i += 1 + length;
    }
}

void describeHistorical(std::string& out, const uint8_t* h, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) text += h[i] >= 0x20 && h[i] < 0x7F ? char(h[i]) : '.';
    out += format("historical bytes (%zu): %s  \"%s\"\n", count, hex(h, count).c_str(), text.c_str());
    if (count == 0) return;
    const uint8_t category = h[0];
    if (category == 0x80) {
        out += "  category 80: compact-TLV objects\n";
        describeTlv(out, h, 1, count);
    } else if (category == 0x00) {
        out += "  category 00: compact-TLV objects, then a status indicator (3 bytes)\n";
        if (count < 4) return;
        describeTlv(out, h, 1, count - 3);
        const uint16_t sw = uint16_t(h[count - 2] << 8 | h[count - 1]);
        const std::string meaning = statusWordMeaning(sw);
        out += format("  status indicator: LCS %02X, SW %04X%s%s\n", h[count - 3], sw, meaning.empty() ? "" : " ",
                      meaning.empty() ? "" : ("(" + meaning + ")").c_str());
    } else if (category == 0x10) {
        out += "  category 10: a DIR data reference\n";
    } else if (category >= 0x81 && category <= 0x8F) {
        out += format("  category %02X: reserved\n", category);
    } else {
        out += format("  category %02X: proprietary\n", category);
    }
}

}  // namespace

bool parseHexBytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    int half = -1;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ' ' || c == '\t' || c == ':' || c == ',' || c == '\r' || c == '\n') {
            if (half >= 0) return false;  // one digit alone
            continue;
        } else {
            return false;
        }
        if (half < 0) {
            half = digit;
        } else {
            bytes.push_back(uint8_t(half << 4 | digit));
            half = -1;
        }
    }
    return half < 0;
}

namespace {

std::string describeFields(const std::vector<uint8_t>& atr)
{
    std::string out = "ATR: " + hex(atr.data(), atr.size()) + "\n";
    const size_t n = atr.size();
    if (n == 0) return out + "empty\n";
    const uint8_t ts = atr[0];
    out += format("TS = %02X  %s\n", ts,
                  ts == 0x3B   ? "direct convention"
                  : ts == 0x3F ? "inverse convention"
                               : "neither convention (3B direct, 3F inverse)");
    if (n < 2) return out + "cut short: no T0\n";

    const uint8_t t0 = atr[1];
    const unsigned k = t0 & 0x0F;
    out += format("T0 = %02X  Y1 = %s, K = %u historical bytes\n", t0, bits(t0 >> 4).c_str(), k);
    size_t at = 2;
    unsigned protocol = 0;
    bool needTck = false, cut = false, offered[16] = {};
    // Group i holds TAi TBi TCi TDi as the indicator y says; TDi's high half is the next y.
    unsigned y = t0 >> 4;
    for (int i = 1; !cut; ++i) {
        bool more = false;
        for (int b = 0; b < 4; ++b) {
            if (!(y >> b & 1)) continue;
            const char kind = "ABCD"[b];
            if (at >= n) {
                out += format("T%c%d missing: the answer-to-reset is cut short\n", kind, i);
                cut = true;
                break;
            }
            const uint8_t value = atr[at++];
            std::string meaning;
            if (kind == 'D') {
                const unsigned t = value & 0x0F;
                meaning = format("Y%d = %s, protocol T=%u", i + 1, bits(value >> 4).c_str(), t);
                if (t == 15) meaning += " (global interface bytes follow)";
                if (t != 0) needTck = true;
                if (t != 15) offered[t] = true;
                protocol = t;
                more = true;
            } else if (i <= 2) {
                meaning = globalByte(kind, i, value);
            } else {
                meaning = specificByte(kind, protocol, value);
            }
            out += format("T%c%d = %02X  %s\n", kind, i, value, meaning.c_str());
            if (kind == 'D') y = value >> 4;
        }
        if (!more) break;
    }

    std::string protocols;
    for (unsigned t = 0; t < 15; ++t)
        if (offered[t]) protocols += format(" T=%u", t);
    // Without a TDi naming one, T=0 is the protocol.
    if (protocols.empty()) protocols = " T=0";
    out += "protocols:" + protocols + "\n";
    if (cut) return out;

    const size_t historicalEnd = at + k;
    if (historicalEnd > n) {
        out += format("historical bytes cut short: %zu of %u\n", n - at, k);
        describeHistorical(out, atr.data() + at, n - at);
        return out;
    }
    describeHistorical(out, atr.data() + at, k);
    if (needTck) {
        if (historicalEnd >= n) {
            out += "TCK missing: the answer-to-reset is cut short\n";
        } else {
            uint8_t sum = 0;
            for (size_t i = 1; i < historicalEnd; ++i) sum ^= atr[i];
            const uint8_t tck = atr[historicalEnd];
            if (sum == tck)
                out += format("TCK = %02X  correct\n", tck);
            else
                out += format("TCK = %02X  wrong: expected %02X\n", tck, sum);
        }
    }
    const size_t end = historicalEnd + (needTck ? 1 : 0);
    if (n > end) out += format("%zu bytes past the end: %s\n", n - end, hex(atr.data() + end, n - end).c_str());
    return out;
}

}  // namespace

std::string describeAtr(const std::vector<uint8_t>& atr)
{
    const size_t n = atr.size();
    const bool accepted = n >= 2 && n <= 33 && (atr[0] == 0x3B || atr[0] == 0x3F) && validAtr(atr.data(), uint16_t(n));
    return describeFields(atr) + (accepted ? "the executor accepts this answer-to-reset\n"
                                           : "the executor refuses this answer-to-reset (bad ATR)\n");
}

}  // namespace tessaline::qvtool
