#include "sim/CardFileSystem.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace tessaline {

namespace fs = std::filesystem;

namespace {

// File codes of the card's answers (the executor's file error numbers).
enum : uint8_t {
    fileOk = 0,
    errBadNumber = 3,
    errNotFound = 4,
    errNotOpen = 5,
    errCannotWrite = 6,
    errBadPosition = 7,
    errReadFailed = 8,
    errWriteFailed = 9,
    errBadMode = 11,
    errAccess = 12,
    errDenied = 14,
    errTooLarge = 23,
    errNoHandle = 24,
    errOther = 34,
};

enum FileCall : uint8_t {
    callMakeDir = 128,
    callRemoveDir,
    callChangeDir,
    callCurrentDir,
    callDirCount,
    callDirEntry,
    callDelete,
    callRename,
    callOpen = 137,
    callClose,
    callCloseAll,
    callLength = 141,
    callPosition,
    callSeek,
    callAtEnd,
    callGetBlock,
    callGetBlockAt,
    callPutBlock,
    callPutBlockAt,
    callInputChars = 151,
    callInputLong,
    callInputReal,
    callInputString,
    callInputFixed,
    callLineInput,
    callWrite = 162,
    callPrintTab = 165,
    callControl = 167,
    callInfo,
    callAttributes,
};

// Input (3) and output (4) need no test of their own: they are the modes in between.
constexpr uint8_t modeBinary = 2, modeRandom = 5, modeAppend = 6;
constexpr size_t largestRead = 254;
// A card's memory is small; no seek grows a file beyond this.
constexpr int64_t largestFile = 1 << 24;

struct Failure {
    uint8_t code;
};

[[noreturn]] void fail(uint8_t code) { throw Failure{code}; }

uint32_t bigEndian(const Bytes& data, size_t offset, size_t count)
{
    if (data.size() < offset + count) fail(errOther);
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | data[offset + i];
    return value;
}

void appendBigEndian(Bytes& out, uint32_t value, size_t count)
{
    for (size_t i = count; i-- > 0;) out.push_back(uint8_t(value >> (8 * i)));
}

// A name in command data ends at its terminating NUL or with the data.
std::string nameAt(const Bytes& data, size_t offset)
{
    if (offset > data.size()) fail(errOther);
    auto end = std::find(data.begin() + long(offset), data.end(), 0);
    return std::string(data.begin() + long(offset), end);
}

// '*' takes any run of characters, '?' any one, the rest match without regard to case.
// Only the last '*' is ever gone back to (a later one can take whatever an earlier one
// would have), so a pattern of many stars costs its length times the name's, never more.
bool matches(const char* pattern, const char* name)
{
    const char* afterStar = nullptr;
    const char* retry = name;
    while (*name) {
        if (*pattern == '*') {
            afterStar = ++pattern;
            retry = name;
        } else if (*pattern && (*pattern == '?' || std::toupper(uint8_t(*pattern)) == std::toupper(uint8_t(*name)))) {
            ++pattern;
            ++name;
        } else if (afterStar) {
            pattern = afterStar;
            name = ++retry;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return !*pattern;
}

long fileSize(std::FILE* stream)
{
    const long here = std::ftell(stream);
    std::fseek(stream, 0, SEEK_END);
    const long size = std::ftell(stream);
    std::fseek(stream, here, SEEK_SET);
    return size;
}

}  // namespace

CardFileSystem::CardFileSystem(fs::path rootFolder) : root(std::move(rootFolder)) {}

CardFileSystem::~CardFileSystem() { closeAll(); }

void CardFileSystem::closeAll()
{
    for (OpenFile& f : files) {
        if (f.stream) std::fclose(f.stream);
        f = OpenFile{};
    }
}

// Card names are relative to the current card directory, or to the root when they
// start with a separator. ".." never climbs above the root and links are not followed.
fs::path CardFileSystem::resolve(const std::string& cardName) const
{
    if (cardName.empty()) fail(errNotFound);
    std::vector<std::string> parts;
    if (cardName[0] != '\\' && cardName[0] != '/')
        for (const fs::path& part : current) parts.push_back(part.string());
    std::string part;
    auto take = [&] {
        if (part == "..") {
            if (parts.empty()) fail(errNotFound);
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            if (part.find(':') != std::string::npos) fail(errNotFound);
            parts.push_back(part);
        }
        part.clear();
    };
    for (char c : cardName) {
        if (c == '\\' || c == '/')
            take();
        else
            part += c;
    }
    take();
    fs::path path = root;
    for (const std::string& p : parts) {
        path /= p;
        if (fs::is_symlink(path)) fail(errDenied);
    }
    return path;
}

std::string CardFileSystem::cardPath(const fs::path& relative) const
{
    std::string text = "\\";
    for (const fs::path& part : relative) {
        if (text.size() > 1) text += '\\';
        text += part.string();
    }
    return text;
}

CardFileSystem::OpenFile& CardFileSystem::file(uint8_t handle)
{
    if (handle < 1 || handle > handleCount || !files[handle].stream) fail(errNotOpen);
    return files[handle];
}

std::vector<std::string> CardFileSystem::list(const std::string& pattern) const
{
    const size_t cut = pattern.find_last_of("\\/");
    const std::string directory = cut == std::string::npos ? "." : pattern.substr(0, cut + 1);
    const std::string namePattern = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
    const fs::path folder = resolve(directory.empty() ? "." : directory);
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (matches(namePattern.c_str(), name.c_str())) names.push_back(name);
    }
    if (error) fail(errNotFound);
    std::sort(names.begin(), names.end());
    return names;
}

Bytes CardFileSystem::open(uint8_t modeByte, const Bytes& data)
{
    const uint8_t mode = modeByte >> 4, access = modeByte >> 2 & 3;
    if (mode < modeBinary || mode > modeAppend) fail(errBadMode);
    const uint16_t recordLength = uint16_t(bigEndian(data, 0, 2));
    const fs::path path = resolve(nameAt(data, 2));
    int handle = 1;
    while (handle <= handleCount && files[handle].stream) ++handle;
    if (handle > handleCount) fail(errNoHandle);
    if (fs::is_directory(path)) fail(errDenied);

    std::FILE* stream = nullptr;
    if (access == 1)
        stream = std::fopen(path.c_str(), "rb");
    else if (access == 2)
        stream = std::fopen(path.c_str(), mode == modeAppend ? "ab" : "wb");
    else if (mode == modeAppend)
        stream = std::fopen(path.c_str(), "a+b");
    else if (!(stream = std::fopen(path.c_str(), "r+b")))
        stream = std::fopen(path.c_str(), "w+b");
    if (!stream) fail(access == 1 ? errNotFound : errCannotWrite);
    files[handle] = OpenFile{stream, mode, access, uint16_t(recordLength ? recordLength : 1), 1};
    return {fileOk, 0, uint8_t(handle)};
}

void CardFileSystem::write(OpenFile& f, const uint8_t* bytes, size_t count)
{
    if (!(f.access & 2)) fail(errAccess);
    // Written through at once: a write the disk refuses is answered now, not lost at close.
    if (count && std::fwrite(bytes, 1, count, f.stream) != count) fail(errWriteFailed);
    if (std::fflush(f.stream) != 0) fail(errWriteFailed);
}

// The typed items of the input statement: tag 1 byte, 2 word, 3 long, 4 real, 5 string.
Bytes CardFileSystem::readItem(OpenFile& f, uint8_t call, std::optional<size_t> wanted)
{
    const int tag = std::fgetc(f.stream);
    uint8_t value[255];
    size_t length = 0;
    if (tag >= 1 && tag <= 4)
        length = tag == 1 ? 1 : tag == 2 ? 2 : 4;
    else if (tag == 5) {
        const int n = std::fgetc(f.stream);
        if (n == EOF || n == 255) fail(errReadFailed);
        length = size_t(n);
    } else
        fail(errReadFailed);
    if (length && std::fread(value, 1, length, f.stream) != length) fail(errReadFailed);

    if (call == callInputString || call == callInputFixed) {
        if (tag != 5 || (call == callInputFixed && wanted && *wanted != length)) fail(errReadFailed);
        Bytes out(1 + length, fileOk);
        std::memcpy(out.data() + 1, value, length);
        return out;
    }
    Bytes out{fileOk};
    if (tag == 5) fail(errReadFailed);
    const uint32_t raw = length == 1   ? value[0]
                         : length == 2 ? uint32_t(int32_t(int16_t(value[0] << 8 | value[1])))
                                       : bigEndian(Bytes(value, value + 4), 0, 4);
    float real;
    if (tag == 4) std::memcpy(&real, &raw, 4);
    if (call == callInputLong) {
        int32_t number = int32_t(raw);
        if (tag == 4) {
            if (!std::isfinite(real) || std::fabs(real) >= 2147483648.0f) fail(errReadFailed);
            number = int32_t(real);
        }
        appendBigEndian(out, uint32_t(number), 4);
        return out;
    }
    if (tag != 4) real = float(int32_t(raw));
    uint32_t bits;
    std::memcpy(&bits, &real, 4);
    appendBigEndian(out, bits, 4);
    return out;
}

Bytes CardFileSystem::command(uint8_t p1, uint8_t p2, const Bytes& data, std::optional<size_t> wanted)
{
    try {
        switch (p1) {
        case callMakeDir: {
            std::error_code error;
            if (!fs::create_directory(resolve(nameAt(data, 0)), error))
                fail(error == std::errc::no_such_file_or_directory ? errNotFound : errDenied);
            return {fileOk};
        }
        case callRemoveDir: {
            const fs::path path = resolve(nameAt(data, 0));
            if (!fs::is_directory(path)) fail(errNotFound);
            std::error_code error;
            if (path == root / current || !fs::remove(path, error)) fail(errDenied);
            return {fileOk};
        }
        case callChangeDir: {
            const fs::path path = resolve(nameAt(data, 0));
            if (!fs::is_directory(path)) fail(errNotFound);
            current = path.lexically_relative(root);
            if (current == ".") current.clear();
            return {fileOk};
        }
        case callCurrentDir: {
            const std::string text = cardPath(current);
            Bytes out{fileOk};
            out.insert(out.end(), text.begin(), text.end());
            return out;
        }
        case callDirCount: {
            Bytes out{fileOk};
            appendBigEndian(out, uint32_t(list(nameAt(data, 0)).size()), 2);
            return out;
        }
        case callDirEntry: {
            const uint32_t n = bigEndian(data, 0, 2);
            const std::vector<std::string> names = list(nameAt(data, 2));
            if (n < 1 || n > names.size()) fail(errBadNumber);
            Bytes out{fileOk};
            out.insert(out.end(), names[n - 1].begin(), names[n - 1].end());
            return out;
        }
        case callDelete: {
            const fs::path path = resolve(nameAt(data, 0));
            if (!fs::exists(path)) fail(errNotFound);
            std::error_code error;
            if (!fs::is_regular_file(path) || !fs::remove(path, error)) fail(errDenied);
            return {fileOk};
        }
        case callRename: {
            if (data.empty()) fail(errOther);
            const size_t oldLength = data[0];
            if (data.size() < 1 + oldLength) fail(errOther);
            const fs::path from = resolve(nameAt(Bytes(data.begin() + 1, data.begin() + 1 + long(oldLength)), 0));
            const fs::path to = resolve(nameAt(data, 1 + oldLength));
            if (!fs::exists(from)) fail(errNotFound);
            std::error_code error;
            if (fs::exists(to)) fail(errDenied);
            fs::rename(from, to, error);
            if (error) fail(errDenied);
            return {fileOk};
        }
        case 136:
        case callOpen: return open(p2, data);
        case callClose: {
            OpenFile& f = file(p2);
            std::fclose(f.stream);
            f = OpenFile{};
            return {fileOk};
        }
        case callCloseAll: closeAll(); return {fileOk};
        case callControl: {
            if (data.size() < 2) fail(errOther);
            const fs::path path = resolve(nameAt(data, 2));
            if (!fs::exists(path)) {
                std::FILE* created = std::fopen(path.c_str(), "wb");
                if (!created) fail(errCannotWrite);
                std::fclose(created);
            }
            return {fileOk};
        }
        case callInfo:
        case callAttributes: {
            const fs::path path = resolve(nameAt(data, 0));
            std::error_code error;
            const fs::file_status status = fs::status(path, error);
            if (error || !fs::exists(status)) fail(errNotFound);
            const bool directory = fs::is_directory(status);
            const uint8_t attributes = directory ? 0x10 : 0x20;
            Bytes out{fileOk};
            if (p1 == callAttributes) {
                appendBigEndian(out, attributes, 2);
                return out;
            }
            appendBigEndian(out, directory ? 0 : uint32_t(fs::file_size(path)), 4);
            out.insert(out.end(), {attributes, 0, 0});
            return out;
        }
        default: break;
        }

        OpenFile& f = file(p2);
        const bool blockCall = p1 >= callGetBlock && p1 <= callPutBlockAt;
        const bool blockMode = f.mode == modeBinary || f.mode == modeRandom;
        const bool positionCall = p1 >= callLength && p1 <= callAtEnd;
        if (!positionCall && blockCall != blockMode) fail(errBadMode);
        std::FILE* stream = f.stream;
        const uint16_t record = f.mode == modeRandom ? f.recordLength : 1;

        switch (p1) {
        case callLength: {
            Bytes out{fileOk};
            appendBigEndian(out, uint32_t(fileSize(stream)), 4);
            return out;
        }
        case callPosition: {
            Bytes out{fileOk};
            appendBigEndian(out, uint32_t(std::ftell(stream) / record + 1), 4);
            return out;
        }
        case callAtEnd: {
            Bytes out{fileOk};
            appendBigEndian(out, std::ftell(stream) == fileSize(stream) ? 0xFFFF : 0, 2);
            return out;
        }
        case callSeek:
        case callGetBlockAt:
        case callPutBlockAt: {
            const int64_t position = int32_t(bigEndian(data, 0, 4));
            if (position <= 0) fail(errBadPosition);
            const int64_t offset = (position - 1) * record;
            if (offset > largestFile) fail(errBadPosition);
            if (offset > fileSize(stream)) {
                if (!(f.access & 2) || !blockMode) fail(errBadPosition);
                // Zeros up to the position, a block at a time; a card that cannot store
                // them answers as for any write it could not make.
                static const uint8_t zeros[4096] = {};
                std::fseek(stream, 0, SEEK_END);
                for (int64_t n = fileSize(stream); n < offset;) {
                    const size_t count = size_t(std::min<int64_t>(offset - n, int64_t(sizeof zeros)));
                    write(f, zeros, count);
                    n += int64_t(count);
                }
            }
            if (std::fseek(stream, long(offset), SEEK_SET) != 0) fail(errBadPosition);
            if (p1 == callSeek) return {fileOk};
            break;
        }
        default: break;
        }

        const size_t dataStart = (p1 == callGetBlockAt || p1 == callPutBlockAt) ? 4 : 0;
        switch (p1) {
        case callGetBlock:
        case callGetBlockAt:
        case callInputChars: {
            if (!(f.access & 1)) fail(errAccess);
            const size_t n = wanted ? *wanted : f.mode == modeRandom ? f.recordLength : largestRead;
            if (n > largestRead || (f.mode == modeRandom && n > f.recordLength)) fail(errReadFailed);
            Bytes out(1 + n, 0);
            const size_t got = n ? std::fread(out.data() + 1, 1, n, stream) : 0;
            if (got != n && (wanted || got == 0)) fail(errReadFailed);
            out.resize(1 + got);
            if (f.mode == modeRandom) std::fseek(stream, long(f.recordLength - got), SEEK_CUR);
            return out;
        }
        case callPutBlock:
        case callPutBlockAt: {
            const size_t count = data.size() - std::min(dataStart, data.size());
            if (f.mode == modeRandom && count > f.recordLength) fail(errWriteFailed);
            write(f, data.data() + dataStart, count);
            if (f.mode == modeRandom) {
                const Bytes zeros(f.recordLength - count, 0);
                write(f, zeros.data(), zeros.size());
            }
            return {fileOk};
        }
        case callInputLong:
        case callInputReal:
        case callInputString:
        case callInputFixed:
            if (!(f.access & 1)) fail(errAccess);
            return readItem(f, p1, wanted);
        case callLineInput: {
            if (!(f.access & 1)) fail(errAccess);
            Bytes out{fileOk};
            int c = 0;
            while (out.size() <= 255 && (c = std::fgetc(stream)) != EOF) {
                out.push_back(uint8_t(c));
                if (c == '\n') break;
            }
            if (out.size() == 1) fail(errReadFailed);
            while (out.size() > 1 && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
            return out;
        }
        case callWrite: {
            write(f, data.data(), data.size());
            const auto lineFeed = std::find(data.rbegin(), data.rend(), '\n');
            if (lineFeed == data.rend())
                f.column = uint16_t(f.column + data.size());
            else
                f.column = uint16_t(lineFeed - data.rbegin() + 1);
            return {fileOk};
        }
        case callPrintTab: {
            const uint16_t t = std::max<uint16_t>(uint16_t(bigEndian(data, 0, 2)), 1);
            Bytes text;
            if (t < f.column) {
                text.push_back('\n');
                f.column = 1;
            }
            text.insert(text.end(), t - f.column, ' ');
            write(f, text.data(), text.size());
            f.column = t;
            return {fileOk};
        }
        default: fail(errOther);
        }
    } catch (const Failure& failure) {
        return {failure.code};
    } catch (const fs::filesystem_error&) {
        return {errOther};
    }
}

}  // namespace tessaline
