#include "platform/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <algorithm>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Users.h"

namespace tessaline {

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

bool isHeader(const std::string& line)
{
    return line.rfind("Windows Registry Editor Version", 0) == 0 || line == "REGEDIT4";
}

// A value's data as the executor understands it: a quoted text, a dword of 1 to 8 hex
// digits, or another registry type ("hex:...", "hex(2):...") that it never reads.
bool wellFormed(const std::string& data)
{
    if (data.empty()) return false;
    if (data[0] == '"') return data.size() >= 2 && data.back() == '"';
    if (data.rfind("dword:", 0) == 0) {
        std::string digits = data.substr(6);
        return !digits.empty() && digits.size() <= 8 &&
               digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    }
    return data.rfind("hex", 0) == 0 || data == "-";
}

// Problems with a settings file are told once per file and process, on standard error
// (the console is not open yet when the driver first reads the settings): a file
// silently ignored leaves the user guessing why the setting has no effect.
void reportOnce(const std::string& path, int line, const std::string& text)
{
    // Bad lines once per file; each other kind of problem (a read, then the refused write) once.
    static std::set<std::string> reported;
    if (!reported.insert(path + '\n' + (line > 0 ? "" : text)).second) return;
    if (line > 0)
        fprintf(stderr, "qvrun: settings file %s, line %d: not understood, ignored: %s\n",
                printableToken(path, 200).c_str(), line, printableToken(text).c_str());
    else
        fprintf(stderr, "qvrun: settings file %s: %s\n", printableToken(path, 200).c_str(), text.c_str());
    fflush(stderr);
}

void reportNoHome()
{
    static bool reported = false;
    if (reported) return;
    reported = true;
    fprintf(stderr, "qvrun: no settings file: HOME is not set and user %u has no home folder\n", unsigned(getuid()));
    fflush(stderr);
}

void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | code >> 6);
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | code >> 12);
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | code >> 18);
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// UTF-16LE after its byte-order mark (as the registry editor of version 5.00 exports)
// to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUtf16(const std::string& bytes)
{
    std::string out;
    auto unit = [&](size_t i) { return uint32_t(uint8_t(bytes[i])) | uint32_t(uint8_t(bytes[i + 1])) << 8; };
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t code = unit(i);
        if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        appendUtf8(out, code);
    }
    return out;
}

std::string toUtf16(const std::string& text)
{
    std::string out = "\xFF\xFE";
    auto put = [&](uint32_t unit) {
        out += char(unit & 0xFF);
        out += char(unit >> 8);
    };
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = uint8_t(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > text.size()) length = 1;
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) code = code << 6 | (uint8_t(text[i + k]) & 0x3F);
        if (code >= 0x10000) {
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            put(code);
        }
        i += length;
    }
    return out;
}

struct HiveText {
    std::string bytes;  // the file as it is
    std::string text;  // UTF-8
    bool wide = false;  // the file is UTF-16LE
    bool utf8Mark = false;  // the file starts with UTF-8's byte-order mark
    bool whole = true;  // read whole, or absent: only such a file may be rewritten
};

// A missing file is an empty hive; one that exists but cannot be read is reported. So is
// one another user could have put there or changed: its settings would choose the
// reader that hears the user's card traffic. The owner may be the user or root.
HiveText readHive(const std::string& path)
{
    HiveText hive;
    hive.whole = false;
    // Not blocking: a FIFO planted at the name must not hold the run at the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error != ENOENT) reportOnce(path, 0, std::string("cannot be read (") + strerror(error) + ")");
        hive.whole = error == ENOENT;
        return hive;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const bool folder = S_ISDIR(status.st_mode);
        reportOnce(path, 0, folder ? "cannot be read (Is a directory)" : "cannot be read (not a regular file)");
        ::close(fd);
        return hive;
    }
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        reportOnce(path, 0, "belongs to user " + userDescription(status.st_uid) + ", ignored");
        ::close(fd);
        return hive;
    }
    const bool groupOthers = (status.st_mode & S_IWGRP) && !privateGroupOf(status.st_uid, status.st_gid);
    if ((status.st_mode & S_IWOTH) || groupOthers) {
        char text[64];
        snprintf(text, sizeof text, "is writable by other users (mode %03o), ignored", unsigned(status.st_mode & 0777));
        reportOnce(path, 0, text);
        ::close(fd);
        return hive;
    }
    std::string& bytes = hive.bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reportOnce(path, 0, std::string("cannot be read (") + strerror(errno) + ")");
            ::close(fd);
            return hive;
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
        if (bytes.size() > textInputLimit) {
            reportOnce(path, 0, "too large, ignored");
            ::close(fd);
            return hive;
        }
    }
    ::close(fd);
    hive.whole = true;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        hive.wide = true;
        hive.text = fromUtf16(bytes);
    } else if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        hive.utf8Mark = true;
        hive.text = bytes.substr(3);
    } else {
        hive.text = bytes;
    }
    return hive;
}

// The file a rewrite replaces: path with its symbolic links followed to the end, so that
// the link stays and its target gets the new text. 0 or the error number.
int finalTarget(std::string& path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(status.st_mode)) return 0;
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) return errno;
        if (size_t(n) == sizeof target) return ENAMETOOLONG;
        std::string next(target, size_t(n));
        const size_t slash = path.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next = path.substr(0, slash + 1) + next;
        path = next;
    }
    return ELOOP;
}

// Replaces the file at target (none, or a regular file) in one step through a temporary
// file of a fresh name beside it; an existing file keeps its mode, and its owner and group
// where the process may give them. 0 or the error number.
int replaceFile(const std::string& target, const std::string& bytes)
{
    struct stat existing;
    const bool exists = lstat(target.c_str(), &existing) == 0;
    makeParents(target);
    std::string temporary = target + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return errno;
    int error = 0;
    if (exists) {
        mode_t mode = existing.st_mode & 0777;
        struct stat made;
        // A group it cannot keep must not get the group's rights.
        if (fchown(fd, existing.st_uid, existing.st_gid) != 0 && fchown(fd, uid_t(-1), existing.st_gid) != 0 &&
            (fstat(fd, &made) != 0 || made.st_gid != existing.st_gid))
            mode &= ~mode_t(S_IRWXG);
        if (fchmod(fd, mode) != 0) error = errno;
    }
    if (!error && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) error = errno ? errno : EIO;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && std::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error) ::unlink(temporary.c_str());
    return error;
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
    else if (const std::string home = passwordHome(); !home.empty())
        base = home + "/.config";  // never the current folder, which may be anyone's
    else
        return "";
    return base + "/Quorvantine/registry.reg";
}

QVRegistry::QVRegistry(int root, const char* subKey, bool write, bool create) : create(create), write(write)
{
    if (root != localMachine && root != currentUser) throw QVRegistryException(-1, 81, sourceName);
    path = hivePath(root);
    section = std::string(root == localMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + subKey;

    bool found = false;
    const HiveText hive = path.empty() ? HiveText{} : readHive(path);
    if (path.empty()) reportNoHome();
    readWhole = hive.whole && !path.empty();
    // Line by line by hand: a string stream would set up the C++ locales at every start.
    const std::string& text = hive.text;
    bool inSection = false;
    size_t next = 0;
    for (int number = 1; next < text.size(); ++number) {
        const size_t end = std::min(text.find('\n', next), text.size());
        std::string line = text.substr(next, end - next);
        next = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string raw = line;
        line = trim(line);
        if (line.empty() || line[0] == ';' || (number == 1 && isHeader(line))) continue;
        if (line[0] == '[') {
            size_t close = line.rfind(']');
            if (close == std::string::npos) {
                reportOnce(path, number, raw);
                continue;
            }
            inSection = sameText(line.substr(1, close - 1), section);
            found = found || inSection;
            continue;
        }
        size_t pos = 0;
        std::string name;
        if (line[0] == '"')
            name = unquote(line, pos);
        else if (line[0] == '@')
            name = "", pos = 1;  // the key's default value
        if (pos == 0 || pos >= line.size() || line[pos] != '=') {
            reportOnce(path, number, raw);
            continue;
        }
        std::string data = trim(line.substr(pos + 1));
        if (!wellFormed(data)) reportOnce(path, number, raw);
        if (inSection) values.push_back({name, data});
    }
    if (!found) {
        if (!create) throw QVRegistryException(-1, 44, sourceName);
        dirty = true;
    }
}

QVRegistry::~QVRegistry()
{
    if (!dirty || !write || path.empty()) return;
    // Rewrite the hive with this key added. The file's own bytes stay as they are (values of
    // other programs may hold what a decode and re-encode would change), and the key is
    // added in the file's encoding. A file that was not read whole is never written: its
    // settings would be lost.
    const HiveText hive = readWhole ? readHive(path) : HiveText{};
    if (!readWhole || !hive.whole) {
        reportOnce(path, 0, "not written, as it was not read whole");
        return;
    }
    std::string target = path;
    if (int error = finalTarget(target)) {
        reportOnce(path, 0, std::string("cannot be written (") + strerror(error) + ")");
        return;
    }
    if (struct stat status; lstat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        reportOnce(path, 0, "not written, as it is not a regular file");
        return;
    }
    std::string added = hive.text.empty() ? "Windows Registry Editor Version 5.00\n" : "";
    added += "\n[" + section + "]\n";
    for (const Value& v : values) added += quote(v.name) + "=" + v.data + "\n";
    std::string bytes = hive.bytes;
    if (!hive.wide) {
        // A missing file gets no mark; a marked one keeps its mark as it keeps every byte.
        bytes += added;
    } else {
        // An odd last byte belongs to no character: it stays last, after the new key.
        const std::string wideText = toUtf16(added).substr(2);
        bytes.insert(bytes.size() - bytes.size() % 2, wideText);
    }
    if (int error = replaceFile(target, bytes))
        reportOnce(path, 0, std::string("cannot be written (") + strerror(error) + ")");
}

uint32_t QVRegistry::readNumber(const char* valueName)
{
    for (const Value& v : values) {
        if (!sameText(v.name, valueName)) continue;
        if (v.data.rfind("dword:", 0) != 0) throw QVRegistryException(-1, 121, sourceName);
        std::string digits = v.data.substr(6);
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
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

}  // namespace tessaline
