// The settings store that stands in for the registry: per hive, a text file in the
// registry-export format ("[HKEY_CURRENT_USER\Software\...]" sections holding
// "name"=dword:0000000f or "name"="text" values). The current user's file is
// $QVREGISTRY, else ${XDG_CONFIG_HOME:-$HOME/.config}/Quorvantine/registry.reg, with the
// home from the password database when HOME is not set; the local machine's is
// /etc/Quorvantine/registry.reg. A file is read only when it is a regular file of the
// user (or root) that no other user may write. A file may be UTF-8 or, as the
// registry editor exports it, UTF-16LE with a byte-order mark, with LF or CR LF line ends;
// one that cannot be read or holds a line that is not understood is told once on
// standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaline {

class QVRegistryException {
public:
    QVRegistryException(int error, int line, const char* file) : error(error), line(line), file(file) {}
    int error;  // the platform's error number, -1 when not a platform error
    int line;
    const char* file;
};

class QVRegistry {
public:
    static constexpr int localMachine = 0;
    static constexpr int currentUser = 1;

    QVRegistry(int root, const char* subKey, bool write, bool create);
    virtual ~QVRegistry();

    // The value, which must be a 32-bit number.
    uint32_t readNumber(const char* valueName);
    // The text of the value whose name matches in any letter case; empty when absent.
    std::string readText(const char* valueName);

    // Empty when the user has no home at all (no file is then read or written).
    static std::string hivePath(int root);

private:
    struct Value {
        std::string name;
        std::string data;  // as written after '=' in the file
    };
    bool create;
    bool write;
    bool dirty = false;
    bool readWhole = true;  // false: the file is never written (its settings would be lost)
    std::string path;
    std::string section;
    std::vector<Value> values;
};

}  // namespace tessaline
