#include "sim/CardFileSystem.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace tessaline {

namespace fs = std::filesystem;

namespace {

using namespace CardFileCode;

// With the file code in front, a full read makes an answer of 255 bytes.
constexpr size_t largestRead = 254;
// A card's memory is small; no seek grows a file beyond this.
constexpr int64_t largestFile = 1 << 24;

// Thrown by fail() from any depth and caught in command(), where the code becomes the whole
// answer.
struct Failure {
    uint8_t code;
};

[[noreturn]] void fail(uint8_t code) { throw Failure{code}; }

uint32_t bigEndian(const Bytes& data, size_t offset, size_t count)
{
    if (data.size() < offset + count) fail(otherFailure);
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | data[offset + i];
    return value;
}

void appendBigEndian(Bytes& out, uint32_t value, size_t count)
{
    // Writes the low count bytes, highest first, and drops the rest: 258 with count 2 becomes 01
    // 02.
    for (size_t i = count; i-- > 0;) out.push_back(uint8_t(value >> (8 * i)));
}

// A name in command data ends at its terminating NUL or with the data.
std::string nameAt(const Bytes& data, size_t offset)
{
    if (offset > data.size()) fail(otherFailure);
    auto end = std::find(data.begin() + long(offset), data.end(), 0);
    return std::string(data.begin() + long(offset), end);
}

// '*' takes any run of characters, '?' any one, the rest match without regard to case.
// Only the last '*' is ever gone back to (a later one can take whatever an earlier one
// would have), so a pattern of many stars costs its length times the name's, never more.
bool matches(const char* pattern, const char* name)
{
    // For "A*B" against "acab", the star sets retry to "cab". Neither 'c' nor 'a' matches B, so
    // retry moves on twice to "b", which does, and both strings end together.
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
    // The old position is put back, so callers can ask for the size in the middle of reading or
    // writing.
    const long here = std::ftell(stream);
    std::fseek(stream, 0, SEEK_END);
    const long size = std::ftell(stream);
    std::fseek(stream, here, SEEK_SET);
    return size;
}

}  // namespace

// Positions count records in a random file, bytes in the others.
long CardFileSystem::recordOf(const OpenFile& f) { return f.mode == modeRandom ? f.recordLength : 1; }

CardFileSystem::CardFileSystem(fs::path rootFolder) : root(std::move(rootFolder)) {}

CardFileSystem::~CardFileSystem() { closeAll(); }

void CardFileSystem::closeAll()
{
    for (OpenFile& f : files) {
        if (f.stream) std::fclose(f.stream);
        // Resetting the slot drops the closed pointer and frees the handle, because a null stream
        // is what marks a slot as unused.
        f = OpenFile{};
    }
}

// Card names are relative to the current card directory, or to the root when they
// start with a separator. ".." never climbs above the root and links are not followed.
fs::path CardFileSystem::resolve(const std::string& cardName) const
{
    if (cardName.empty()) fail(notFound);
    std::vector<std::string> parts;
    if (cardName[0] != '\\' && cardName[0] != '/')
        for (const fs::path& part : current) parts.push_back(part.string());
    std::string part;
    auto take = [&] {
        if (part == "..") {
            if (parts.empty()) fail(notFound);
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            if (part.find(':') != std::string::npos) fail(notFound);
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
        if (fs::is_symlink(path)) fail(accessDenied);
    }
    return path;
}

std::string CardFileSystem::cardPath(const fs::path& relative) const
{
    // An empty relative path stands for the root and gives "\"; A/B gives "\A\B".
    std::string text = "\\";
    for (const fs::path& part : relative) {
        if (text.size() > 1) text += '\\';
        text += part.string();
    }
    return text;
}

CardFileSystem::OpenFile& CardFileSystem::file(uint8_t handle)
{
    if (handle < 1 || handle > handleCount || !files[handle].stream) fail(notOpen);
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
    if (error) fail(notFound);
    std::sort(names.begin(), names.end());
    return names;
}

Bytes CardFileSystem::open(uint8_t modeByte, const Bytes& data)
{
    const uint8_t mode = modeByte >> 4, access = modeByte >> 2 & 3;
    if (mode < modeBinary || mode > modeAppend) fail(badMode);
    const uint16_t recordLength = uint16_t(bigEndian(data, 0, 2));
    const fs::path path = resolve(nameAt(data, 2));
    int handle = 1;
    while (handle <= handleCount && files[handle].stream) ++handle;
    if (handle > handleCount) fail(noFreeHandle);
    if (fs::is_directory(path)) fail(accessDenied);

    std::FILE* stream = nullptr;
    if (access == 1)
        stream = std::fopen(path.c_str(), "rb");
    else if (access == 2)
        stream = std::fopen(path.c_str(), mode == modeAppend ? "ab" : "wb");
    else if (mode == modeAppend)
        stream = std::fopen(path.c_str(), "a+b");
    else if (!(stream = std::fopen(path.c_str(), "r+b")))
        stream = std::fopen(path.c_str(), "w+b");
    if (!stream) fail(access == 1 ? notFound : cannotWrite);
    files[handle] = OpenFile{stream, mode, access, uint16_t(recordLength ? recordLength : 1), 1};
    return {ok, 0, uint8_t(handle)};
}

void CardFileSystem::write(OpenFile& f, const uint8_t* bytes, size_t count)
{
    if (!(f.access & 2)) fail(accessConflict);
    // Written through at once: a write the disk refuses is answered now, not lost at close.
    if (count && std::fwrite(bytes, 1, count, f.stream) != count) fail(writeFailed);
    if (std::fflush(f.stream) != 0) fail(writeFailed);
}

// The typed items of the input statement: tag 1 byte, 2 word, 3 long, 4 real, 5 string.
Bytes CardFileSystem::readItem(OpenFile& f, CardFileCall call, std::optional<size_t> wanted)
{
    const int tag = std::fgetc(f.stream);
    uint8_t value[255];
    size_t length = 0;
    if (tag >= 1 && tag <= 4)
        length = tag == 1 ? 1 : tag == 2 ? 2 : 4;
    else if (tag == 5) {
        const int n = std::fgetc(f.stream);
        if (n == EOF || n == 255) fail(readFailed);
        length = size_t(n);
    } else
        fail(readFailed);
    if (length && std::fread(value, 1, length, f.stream) != length) fail(readFailed);

    if (call == CardFileCall::inputString || call == CardFileCall::inputFixed) {
        if (tag != 5 || (call == CardFileCall::inputFixed && wanted && *wanted != length)) fail(readFailed);
        Bytes out(1 + length, ok);
        std::memcpy(out.data() + 1, value, length);
        return out;
    }
    Bytes out{ok};
    if (tag == 5) fail(readFailed);
    const uint32_t raw = length == 1   ? value[0]
                         : length == 2 ? uint32_t(int32_t(int16_t(value[0] << 8 | value[1])))
                                       : bigEndian(Bytes(value, value + 4), 0, 4);
    float real;
    if (tag == 4) std::memcpy(&real, &raw, 4);
    if (call == CardFileCall::inputLong) {
        int32_t number = int32_t(raw);
        if (tag == 4) {
            if (!std::isfinite(real) || std::fabs(real) >= 2147483648.0f) fail(readFailed);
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

// A call on an open file must suit the mode it was opened in; a number that is no
// card-file call is held to the text calls' rule before it is refused.
Bytes CardFileSystem::command(uint8_t p1, uint8_t p2, const Bytes& data, std::optional<size_t> wanted)
{
    try {
        const CardFileCallInfo* info = findCardFileCall(p1);
        Request request{p2, data, wanted, nullptr};
        const CardFileModes modes = info ? info->modes : CardFileModes::text;
        if (modes != CardFileModes::none) {
            request.file = &file(p2);
            const bool blockMode = isBlockMode(request.file->mode);
            if ((modes == CardFileModes::block && !blockMode) || (modes == CardFileModes::text && blockMode))
                fail(badMode);
        }
        if (!info) fail(otherFailure);
        switch (CardFileCall(p1)) {
#define CARD_FILE_CALL(name, number, data, answer, modes) \
    case CardFileCall::name:                              \
        return name(request);
#include "card/cardfile.def"
#undef CARD_FILE_CALL
        }
        fail(otherFailure);
    } catch (const Failure& failure) {
        return {failure.code};
    } catch (const fs::filesystem_error&) {
        return {otherFailure};
    }
}

Bytes CardFileSystem::makeDir(Request& r)
{
    std::error_code error;
    if (!fs::create_directory(resolve(nameAt(r.data, 0)), error))
        fail(error == std::errc::no_such_file_or_directory ? notFound : accessDenied);
    return {ok};
}

Bytes CardFileSystem::removeDir(Request& r)
{
    const fs::path path = resolve(nameAt(r.data, 0));
    if (!fs::is_directory(path)) fail(notFound);
    std::error_code error;
    if (path == root / current || !fs::remove(path, error)) fail(accessDenied);
    return {ok};
}

Bytes CardFileSystem::changeDir(Request& r)
{
    const fs::path path = resolve(nameAt(r.data, 0));
    if (!fs::is_directory(path)) fail(notFound);
    current = path.lexically_relative(root);
    if (current == ".") current.clear();
    return {ok};
}

Bytes CardFileSystem::currentDir(Request&)
{
    const std::string text = cardPath(current);
    Bytes out{ok};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes CardFileSystem::dirCount(Request& r)
{
    Bytes out{ok};
    appendBigEndian(out, uint32_t(list(nameAt(r.data, 0)).size()), 2);
    return out;
}

Bytes CardFileSystem::dirEntry(Request& r)
{
    const uint32_t n = bigEndian(r.data, 0, 2);
    const std::vector<std::string> names = list(nameAt(r.data, 2));
    if (n < 1 || n > names.size()) fail(badNumber);
    Bytes out{ok};
    out.insert(out.end(), names[n - 1].begin(), names[n - 1].end());
    return out;
}

Bytes CardFileSystem::deleteFile(Request& r)
{
    const fs::path path = resolve(nameAt(r.data, 0));
    if (!fs::exists(path)) fail(notFound);
    std::error_code error;
    if (!fs::is_regular_file(path) || !fs::remove(path, error)) fail(accessDenied);
    return {ok};
}

Bytes CardFileSystem::renameFile(Request& r)
{
    const Bytes& data = r.data;
    if (data.empty()) fail(otherFailure);
    const size_t oldLength = data[0];
    if (data.size() < 1 + oldLength) fail(otherFailure);
    const fs::path from = resolve(nameAt(Bytes(data.begin() + 1, data.begin() + 1 + long(oldLength)), 0));
    const fs::path to = resolve(nameAt(data, 1 + oldLength));
    if (!fs::exists(from)) fail(notFound);
    std::error_code error;
    if (fs::exists(to)) fail(accessDenied);
    fs::rename(from, to, error);
    if (error) fail(accessDenied);
    return {ok};
}

Bytes CardFileSystem::openFile(Request& r) { return open(r.p2, r.data); }

Bytes CardFileSystem::openFreeFile(Request& r) { return open(r.p2, r.data); }

Bytes CardFileSystem::closeFile(Request& r)
{
    std::fclose(r.file->stream);
    *r.file = OpenFile{};
    return {ok};
}

Bytes CardFileSystem::closeAllFiles(Request&)
{
    closeAll();
    return {ok};
}

Bytes CardFileSystem::cardFileControl(Request& r)
{
    if (r.data.size() < 2) fail(otherFailure);
    const fs::path path = resolve(nameAt(r.data, 2));
    if (!fs::exists(path)) {
        std::FILE* created = std::fopen(path.c_str(), "wb");
        if (!created) fail(cannotWrite);
        std::fclose(created);
    }
    return {ok};
}

// The attribute word of 169, and the size with it for 168: 0x10 a directory, 0x20 a file.
Bytes CardFileSystem::describe(Request& r, bool withSize)
{
    const fs::path path = resolve(nameAt(r.data, 0));
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) fail(notFound);
    const bool directory = fs::is_directory(status);
    const uint8_t attributes = directory ? 0x10 : 0x20;
    Bytes out{ok};
    if (!withSize) {
        appendBigEndian(out, attributes, 2);
        return out;
    }
    appendBigEndian(out, directory ? 0 : uint32_t(fs::file_size(path)), 4);
    out.insert(out.end(), {attributes, 0, 0});
    return out;
}

Bytes CardFileSystem::cardFileInfo(Request& r) { return describe(r, true); }

Bytes CardFileSystem::getAttributes(Request& r) { return describe(r, false); }

Bytes CardFileSystem::fileLength(Request& r)
{
    Bytes out{ok};
    appendBigEndian(out, uint32_t(fileSize(r.file->stream)), 4);
    return out;
}

Bytes CardFileSystem::filePosition(Request& r)
{
    Bytes out{ok};
    appendBigEndian(out, uint32_t(std::ftell(r.file->stream) / recordOf(*r.file) + 1), 4);
    return out;
}

Bytes CardFileSystem::atEndOfFile(Request& r)
{
    Bytes out{ok};
    appendBigEndian(out, std::ftell(r.file->stream) == fileSize(r.file->stream) ? 0xFFFF : 0, 2);
    return out;
}

// Moves to the 1-based position in the first four data bytes; beyond the end a block
// file open for writing grows with zeros.
void CardFileSystem::seekTo(Request& r)
{
    OpenFile& f = *r.file;
    std::FILE* stream = f.stream;
    const int64_t position = int32_t(bigEndian(r.data, 0, 4));
    if (position <= 0) fail(badPosition);
    const int64_t offset = (position - 1) * recordOf(f);
    if (offset > largestFile) fail(badPosition);
    if (offset > fileSize(stream)) {
        if (!(f.access & 2) || !isBlockMode(f.mode)) fail(badPosition);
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
    if (std::fseek(stream, long(offset), SEEK_SET) != 0) fail(badPosition);
}

Bytes CardFileSystem::seekFile(Request& r)
{
    seekTo(r);
    return {ok};
}

// getBlock, getBlockAt and inputChars: the bytes asked for, a random file's record, or
// as many as a read may give.
Bytes CardFileSystem::readBytes(Request& r)
{
    OpenFile& f = *r.file;
    if (!(f.access & 1)) fail(accessConflict);
    const size_t n = r.wanted ? *r.wanted : f.mode == modeRandom ? f.recordLength : largestRead;
    if (n > largestRead || (f.mode == modeRandom && n > f.recordLength)) fail(readFailed);
    Bytes out(1 + n, 0);
    const size_t got = n ? std::fread(out.data() + 1, 1, n, f.stream) : 0;
    if (got != n && (r.wanted || got == 0)) fail(readFailed);
    out.resize(1 + got);
    if (f.mode == modeRandom) std::fseek(f.stream, long(f.recordLength - got), SEEK_CUR);
    return out;
}

Bytes CardFileSystem::getBlock(Request& r) { return readBytes(r); }

Bytes CardFileSystem::getBlockAt(Request& r)
{
    seekTo(r);
    return readBytes(r);
}

// putBlock and putBlockAt: a random file's record is filled up with zeros.
Bytes CardFileSystem::writeBlock(Request& r, size_t dataStart)
{
    OpenFile& f = *r.file;
    const size_t count = r.data.size() - std::min(dataStart, r.data.size());
    if (f.mode == modeRandom && count > f.recordLength) fail(writeFailed);
    write(f, r.data.data() + dataStart, count);
    if (f.mode == modeRandom) {
        const Bytes zeros(f.recordLength - count, 0);
        write(f, zeros.data(), zeros.size());
    }
    return {ok};
}

Bytes CardFileSystem::putBlock(Request& r) { return writeBlock(r, 0); }

Bytes CardFileSystem::putBlockAt(Request& r)
{
    seekTo(r);
    return writeBlock(r, 4);
}

Bytes CardFileSystem::inputChars(Request& r) { return readBytes(r); }

Bytes CardFileSystem::readTypedItem(Request& r, CardFileCall call)
{
    if (!(r.file->access & 1)) fail(accessConflict);
    return readItem(*r.file, call, r.wanted);
}

Bytes CardFileSystem::inputLong(Request& r) { return readTypedItem(r, CardFileCall::inputLong); }

Bytes CardFileSystem::inputReal(Request& r) { return readTypedItem(r, CardFileCall::inputReal); }

Bytes CardFileSystem::inputString(Request& r) { return readTypedItem(r, CardFileCall::inputString); }

Bytes CardFileSystem::inputFixed(Request& r) { return readTypedItem(r, CardFileCall::inputFixed); }

Bytes CardFileSystem::lineInput(Request& r)
{
    if (!(r.file->access & 1)) fail(accessConflict);
    Bytes out{ok};
    int c = 0;
    while (out.size() <= 255 && (c = std::fgetc(r.file->stream)) != EOF) {
        out.push_back(uint8_t(c));
        if (c == '\n') break;
    }
    if (out.size() == 1) fail(readFailed);
    while (out.size() > 1 && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

Bytes CardFileSystem::printString(Request& r)
{
    OpenFile& f = *r.file;
    write(f, r.data.data(), r.data.size());
    const auto lineFeed = std::find(r.data.rbegin(), r.data.rend(), '\n');
    if (lineFeed == r.data.rend())
        f.column = uint16_t(f.column + r.data.size());
    else
        f.column = uint16_t(lineFeed - r.data.rbegin() + 1);
    return {ok};
}

Bytes CardFileSystem::printTab(Request& r)
{
    OpenFile& f = *r.file;
    const uint16_t t = std::max<uint16_t>(uint16_t(bigEndian(r.data, 0, 2)), 1);
    Bytes text;
    if (t < f.column) {
        text.push_back('\n');
        f.column = 1;
    }
    text.insert(text.end(), t - f.column, ' ');
    write(f, text.data(), text.size());
    f.column = t;
    return {ok};
}

}  // namespace tessaline
