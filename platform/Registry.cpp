#include "platform/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>

namespace {

const char sourceName[] = "Registry";
constexpr int errorFileNotFound = 2;

std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

bool sameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Reads "quoted" text starting at s[pos] (at the opening quote), undoing \\ and \".
std::string unquote(const std::string& s, size_t& pos)
{
    std::string out;
    for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        out += s[pos];
    }
    ++pos;
    return out;
}

std::string quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void makeParents(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

}  // namespace

std::string QVRegistry::hivePath(int root)
{
    if (root == localMachine) return "/etc/Quorvantine/registry.reg";
    if (const char* explicitPath = getenv("QVREGISTRY"); explicitPath && *explicitPath) return explicitPath;
    std::string base;
    if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        base = ".config";
    return base + "/Quorvantine/registry.reg";
}

QVRegistry::QVRegistry(int root, const char* subKey, bool write, bool create) : create(create), write(write)
{
    if (root != localMachine && root != currentUser) throw QVRegistryException(-1, 81, sourceName);
    path = hivePath(root);
    section = std::string(root == localMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + subKey;

    bool found = false;
    std::ifstream file(path);
    std::string line;
    bool inSection = false;
    while (std::getline(file, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.rfind(']');
            inSection = close != std::string::npos && sameText(line.substr(1, close - 1), section);
            found = found || inSection;
            continue;
        }
        if (!inSection || line[0] != '"') continue;
        size_t pos = 0;
        std::string name = unquote(line, pos);
        if (pos >= line.size() || line[pos] != '=') continue;
        values.push_back({name, trim(line.substr(pos + 1))});
    }
    if (!found) {
        if (!create) throw QVRegistryException(-1, 44, sourceName);
        dirty = true;
    }
}

QVRegistry::~QVRegistry()
{
    if (!dirty || !write) return;
    // Rewrite the hive with this key present, replacing the file in one step.
    std::ifstream in(path);
    std::stringstream kept;
    kept << in.rdbuf();
    std::string text = kept.str();
    if (text.empty()) text = "Windows Registry Editor Version 5.00\n";
    text += "\n[" + section + "]\n";
    for (const Value& v : values) text += quote(v.name) + "=" + v.data + "\n";
    makeParents(path);
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) return;
    }
    std::rename(temporary.c_str(), path.c_str());
}

uint32_t QVRegistry::readNumber(const char* valueName)
{
    for (const Value& v : values) {
        if (!sameText(v.name, valueName)) continue;
        if (v.data.rfind("dword:", 0) != 0) throw QVRegistryException(-1, 121, sourceName);
        std::string digits = v.data.substr(6);
        if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw QVRegistryException(-1, 121, sourceName);
        return uint32_t(std::strtoul(digits.c_str(), nullptr, 16));
    }
    throw QVRegistryException(errorFileNotFound, 127, sourceName);
}

std::string QVRegistry::readText(const char* valueName)
{
    for (const Value& v : values) {
        if (!sameText(v.name, valueName) || v.data.empty() || v.data[0] != '"') continue;
        size_t pos = 0;
        return unquote(v.data, pos);
    }
    return "";
}
