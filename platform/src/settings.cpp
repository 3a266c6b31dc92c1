/*
 * Keeps registry-style keys and values in one text file per application, inside a per-user
 * configuration folder. A call turns a handle and subkey into a store and a path within it; reads
 * are answered from the store's parsed copy, which is reloaded when the file may have changed.
 * Changes to values and deletions reread the file under a cross-process lock, edit the fresh copy
 * and put a new file in its place by rename. One mutex guards the stores and the handle table, and
 * the helpers expect it to be held already. The profile class at the end is a thin layer over the
 * registry-style functions.
 */
#include "platform/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <unordered_map>
#include <vector>

#include "files_internal.h"
#include "platform/base.h"

namespace plat {

namespace {

constexpr const char* kFileName = "settings.conf";
constexpr const char* kLockName = "settings.lock";
constexpr const char* kFormatLine = "HALVERN-SETTINGS 1";
constexpr const char* kCompany = "HALVERN";
constexpr off_t kMaxFileSize = 64 << 20;
// RegSetValueEx and Parse apply the same limit. A longer name let through on writing would make
// the whole file unreadable on the next load.
constexpr size_t kMaxNameLength = 16383;
constexpr size_t kMaxKeyNameLength = 255;

// Called from Modify with g_mutex and the file lock held, so a hook must not call back into the
// registry functions: a std::mutex cannot be locked again by its holder.
std::atomic<void (*)(const char*)> g_writeHook{nullptr};

void Hook(const char* stage) {
    if (auto h = g_writeHook.load())
        h(stage);
}

// Folds ASCII letters only and ignores the locale. Bytes of 0x80 and above compare as they are, so
// names that differ in the case of an accented letter are different names.
char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

// Must agree with EqualNoCase, since maps use this order while values are searched with that test.
// A prefix sorts before longer names, so "" comes first and a key comes before its subkeys. They
// need not be neighbours: "A B" falls between "A" and "A\B" because a space sorts below the
// backslash.
struct LessNoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const unsigned char x = static_cast<unsigned char>(Fold(a[i]));
            const unsigned char y = static_cast<unsigned char>(Fold(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

// The data is the raw byte string a caller would read. A text loaded from the quoted form carries
// its closing NUL, and a dword is four bytes, lowest first. An empty name is the key's default
// value.
struct Value {
    std::string name;
    DWORD type;
    std::string data;
};

// Values stay in the order they were added and are searched one by one. Their names are unique
// regardless of case: Parse refuses a repeat and RegSetValueEx overwrites. A pointer from Find is
// good only until the vector changes.
struct Key {
    std::string path; // as first written; "" is the application key
    std::vector<Value> values;

    Value* Find(const std::string& name) {
        for (Value& v : values)
            if (EqualNoCase(v.name, name))
                return &v;
        return nullptr;
    }
};

using KeyMap = std::map<std::string, Key, LessNoCase>;

// ---------------------------------------------------------------- text form

bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the character: 0xC3 masked with 0xE0 is 0xC0, so two
        // bytes are expected. A stray continuation byte, or 0xF8 and above, gives 0 and fails the
        // text.
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    // Overlong forms and surrogates do not round-trip through the escapes
    // differently, so they need no rejection here.
    return true;
}

// The one-letter escapes of quoted texts: the character, then its letter.
constexpr char kEscapes[][2] = {{'\\', '\\'}, {'"', '"'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};

// The letter that escapes c, or the character that letter stands for
// (fromLetter); 0 when there is none.
char Escape(char c, bool fromLetter) {
    for (const auto& e : kEscapes)
        if (e[fromLetter ? 1 : 0] == c)
            return e[fromLetter ? 0 : 1];
    return 0;
}

// Line breaks must leave here escaped, because Parse cuts the file into lines before it looks at
// quotes. The UTF-8 test covers the whole text: a single bad byte turns each byte from 0x80 up
// into \x form, while a valid text keeps its accented letters readable.
std::string Quote(const std::string& s) {
    const bool utf8 = IsValidUtf8(s);
    std::string out = "\"";
    char hex[8];
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (const char letter = Escape(ch, false)) {
            out.push_back('\\');
            out.push_back(letter);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::string HexList(const std::string& data) {
    std::string out;
    char hex[4];
    for (size_t i = 0; i < data.size(); ++i) {
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(data[i]));
        if (i > 0)
            out.push_back(',');
        out += hex;
    }
    return out;
}

// Chooses the most readable form that Parse turns back into the same type and bytes. Whatever does
// not fit a special form falls through to hex with the type number in brackets, so no data is
// lost.
std::string FormatValue(const Value& v) {
    std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
    line.push_back('=');
    const std::string& d = v.data;
    // The quoted form leaves out the closing NUL and Parse puts it back. That works only for a
    // text with exactly one NUL, at its end; a text without one, with one inside, or with invalid
    // UTF-8 is written as hex bytes.
    if (v.type == REG_SZ && !d.empty() && d.back() == '\0' && d.find('\0') == d.size() - 1 &&
        IsValidUtf8(d)) {
        line += Quote(d.substr(0, d.size() - 1));
    } else if (v.type == REG_DWORD && d.size() == 4) {
        char buf[16];
        // Assembles the number lowest byte first: the bytes 2a 01 00 00 become 0x12a and are
        // written as dword:0000012a. Parse splits it the same way.
        const uint32_t x = static_cast<unsigned char>(d[0]) |
                           static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(d[3])) << 24;
        snprintf(buf, sizeof buf, "dword:%08x", x);
        line += buf;
    } else if (v.type == REG_BINARY) {
        line += "hex:" + HexList(d);
    } else {
        char buf[24];
        snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        line += buf + HexList(d);
    }
    line.push_back('\n');
    return line;
}

// The application key's values have to come before the first section header, since Parse assigns
// values to that key until it meets one. Sections follow in map order. Lines starting with ';' are
// not kept by Parse, so a rewrite drops them.
std::string Serialize(const KeyMap& keys) {
    std::string out = kFormatLine;
    out.push_back('\n');
    auto root = keys.find("");
    if (root != keys.end())
        for (const Value& v : root->second.values)
            out += FormatValue(v);
    for (const auto& [path, key] : keys) {
        if (path.empty())
            continue;
        // The path needs no escaping: ValidKeyComponent refuses control characters, so it cannot
        // break the line, and a ']' inside a name is harmless because Parse takes the last
        // character as the closing bracket.
        out += "\n[" + key.path + "]\n";
        for (const Value& v : key.values)
            out += FormatValue(v);
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the byte of the two hexadecimal digits at s[i]; false when they
// are cut off or not hexadecimal.
bool ParseHexByte(const std::string& s, size_t i, std::string* out) {
    if (i + 2 > s.size())
        return false;
    const int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0 || l < 0)
        return false;
    out->push_back(static_cast<char>(h * 16 + l));
    return true;
}

// Parses a quoted text at line[*pos]; advances past the closing quote.
bool ParseQuoted(const std::string& line, size_t* pos, std::string* out) {
    // *pos moves only on success. On failure *out may hold part of the text, so callers must drop
    // it. Reaching the end of the line without a closing quote is a failure.
    size_t i = *pos;
    if (i >= line.size() || line[i] != '"')
        return false;
    ++i;
    out->clear();
    while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
            *pos = i;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (i >= line.size())
            return false;
        const char e = line[i++];
        // The one-letter escapes are tried first; 'x' is not among them and so reaches the hex
        // branch. ParseHexByte does not move the index, hence the step of two after it: in \x1f, i
        // stands on the '1' and must pass the 'f'.
        if (const char c = Escape(e, true)) {
            out->push_back(c);
        } else if (e == 'x' && ParseHexByte(line, i, out)) {
            i += 2;
        } else {
            return false;
        }
    }
    return false;
}

// An empty list is valid and means zero bytes. Otherwise pairs and commas must alternate strictly:
// "0a,ff" gives two bytes, while "0a," fails because no pair follows the comma.
bool ParseHexList(const std::string& s, std::string* out) {
    out->clear();
    if (s.empty())
        return true;
    size_t i = 0;
    for (;;) {
        if (!ParseHexByte(s, i, out))
            return false;
        i += 2;
        if (i == s.size())
            return true;
        if (s[i] != ',')
            return false;
        ++i;
    }
}

// Control characters are refused because a section header is written unescaped on one line, and
// the backslash because it separates components. A '/' is allowed here; only the application name,
// which becomes a folder, excludes it.
bool ValidKeyComponent(const std::string& c) {
    if (c.empty() || c.size() > kMaxKeyNameLength)
        return false;
    for (char ch : c) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7F || ch == '\\')
            return false;
    }
    return true;
}

// Splits "A\B\C" into components; false for an empty or bad component.
bool SplitPath(const std::string& path, std::vector<std::string>* out) {
    // An empty path succeeds with no components, which lets Resolve treat an empty subkey as the
    // key itself. "A\" is refused, as its last component is empty.
    out->clear();
    if (path.empty())
        return true;
    size_t start = 0;
    for (;;) {
        const size_t bs = path.find('\\', start);
        const std::string c =
            path.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
        if (!ValidKeyComponent(c))
            return false;
        out->push_back(c);
        if (bs == std::string::npos)
            return true;
        start = bs + 1;
    }
}

std::string JoinPath(const std::vector<std::string>& parts, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (i > from)
            out.push_back('\\');
        out += parts[i];
    }
    return out;
}

// Adds a key and every key above it.
void AddKeyPath(KeyMap* keys, const std::string& path) {
    // For "A\B\C" this tries "A", then "A\B", then "A\B\C". Keys already there keep their values
    // and spelling, as the lookup ignores case. The empty path adds nothing.
    std::vector<std::string> parts;
    SplitPath(path, &parts);
    std::vector<std::string> prefix;
    for (const std::string& p : parts) {
        prefix.push_back(p);
        const std::string sub = JoinPath(prefix);
        if (keys->find(sub) == keys->end())
            (*keys)[sub] = Key{sub, {}};
    }
}

bool Parse(const std::string& text, KeyMap* keys, std::string* reason) {
    keys->clear();
    (*keys)[""] = Key{"", {}};
    // Values before the first header go to the application key. The pointer stays good while
    // sections are added, because inserting into a std::map does not move its other entries.
    Key* current = &(*keys)[""];
    // Records the headers really seen. The key map cannot serve for this, since AddKeyPath also
    // makes parents: "[A\B]" followed by "[A]" is allowed, but "[A]" followed by "[a]" is a
    // repeat.
    std::map<std::string, bool, LessNoCase> headers;
    size_t lineNo = 0;
    size_t pos = 0;
    auto bad = [&](const char* why) {
        *reason = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line may lack its newline; pos then lands one past the end of the text and the
        // loop stops.
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (lineNo == 1) {
            // The match must be exact and on the very first line, so not even a blank line or a
            // comment may come before it.
            if (line != kFormatLine)
                return bad("not a settings file of this format");
            continue;
        }
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // The minimum of three characters rules out "[]": the application key has no header of
            // its own.
            if (line.size() < 3 || line.back() != ']')
                return bad("bad section header");
            const std::string path = line.substr(1, line.size() - 2);
            std::vector<std::string> parts;
            if (!SplitPath(path, &parts))
                return bad("bad section name");
            if (!headers.emplace(path, true).second)
                return bad("section given twice");
            // A parent made earlier from a child's header has the child's spelling. Its own header
            // then sets the path, and with it the spelling that Serialize writes.
            AddKeyPath(keys, path);
            current = &(*keys)[path];
            current->path = path;
            continue;
        }
        Value v;
        size_t i = 0;
        if (line[0] == '@') {
            // '@' leaves the name empty, which means the default value. A quoted empty name means
            // the same value, so having both in one section counts as a repeat.
            i = 1;
        } else if (!ParseQuoted(line, &i, &v.name) || v.name.size() > kMaxNameLength) {
            return bad("bad value name");
        }
        if (i >= line.size() || line[i] != '=')
            return bad("'=' expected");
        ++i;
        const std::string rest = line.substr(i);
        if (!rest.empty() && rest[0] == '"') {
            // The closing quote must be the last character of the line; even a trailing space
            // makes the text bad.
            size_t j = i;
            if (!ParseQuoted(line, &j, &v.data) || j != line.size())
                return bad("bad text");
            v.data.push_back('\0');
            v.type = REG_SZ;
        } else if (rest.rfind("dword:", 0) == 0) {
            const std::string digits = rest.substr(6);
            // Exactly eight digits are required, which also means the 32-bit sum below cannot
            // overflow.
            if (digits.size() != 8)
                return bad("bad dword");
            uint32_t x = 0;
            for (char c : digits) {
                const int d = HexDigit(c);
                if (d < 0)
                    return bad("bad dword");
                x = x * 16 + static_cast<uint32_t>(d);
            }
            v.data = std::string{static_cast<char>(x & 0xFF), static_cast<char>((x >> 8) & 0xFF),
                                 static_cast<char>((x >> 16) & 0xFF),
                                 static_cast<char>((x >> 24) & 0xFF)};
            v.type = REG_DWORD;
        } else if (rest.rfind("hex:", 0) == 0) {
            if (!ParseHexList(rest.substr(4), &v.data))
                return bad("bad hex bytes");
            v.type = REG_BINARY;
        } else if (rest.rfind("hex(", 0) == 0) {
            const size_t close = rest.find("):");
            // The type digits start at index 4, after "hex(", and the limit of 12 allows at most
            // eight of them. In "hex(7):0a" close is 5, and the bytes start at close + 2, which is
            // 7.
            if (close == std::string::npos || close == 4 || close > 12)
                return bad("bad value type");
            uint64_t t = 0;
            for (size_t k = 4; k < close; ++k) {
                const int d = HexDigit(rest[k]);
                if (d < 0)
                    return bad("bad value type");
                t = t * 16 + static_cast<unsigned>(d);
            }
            if (t > 0xFFFFFFFFu)
                return bad("bad value type");
            if (!ParseHexList(rest.substr(close + 2), &v.data))
                return bad("bad hex bytes");
            v.type = static_cast<DWORD>(t);
        } else {
            return bad("unknown value form");
        }
        // Find returns the first match, so a second value of the same name, in whatever case,
        // could never be reached; the file is refused instead.
        if (current->Find(v.name) != nullptr)
            return bad("value given twice");
        current->values.push_back(std::move(v));
    }
    return true; // an empty file is an empty store
}

// ---------------------------------------------------------------- stores

struct FileId {
    // The default, with size -1, stands for "no file", since a real file has no negative size;
    // RegOpenKeyEx depends on that. The change time is compared too, so an edit whose modification
    // time was set back still shows.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// File times are coarse: a file changed within the last second could change
// again without its size, times or (reused) inode number telling, so such a
// file is read again instead of trusting the cached copy.
bool IsRacy(const FileId& id) {
    // With the clock at second 100, a time of 99, 100 or later counts as racy and 98 does not.
    // Refresh asks this at load time, so a file is reread until one load finds it old enough.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return id.mtime.tv_sec >= now.tv_sec - 1 || id.ctime.tv_sec >= now.tv_sec - 1;
}

FileId IdOf(const struct stat& st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

struct Store {
    std::string dir;
    std::string file;
    bool cached = false;
    bool racy = false; // written too recently for its id to prove it unchanged
    // Equals FileId{} while the file does not exist.
    FileId id;
    KeyMap keys;
    DWORD status = ERROR_SUCCESS; // why the file cannot be used
    std::string reason;
    // With the reason below, lets Report print a problem once rather than at each access; a
    // changed file or another reason is reported again.
    FileId reportedId; // the unusable file last reported on stderr
    std::string reportedReason;
    // Keys made by RegCreateKeyEx that the file does not hold yet ("" is
    // the application key, that is the file itself). Reading a missing
    // section makes it, so every start would otherwise rewrite and sync the
    // file only to add empty sections: they go out with the next change of
    // the store, or at a normal exit (FlushPendingKeys).
    std::set<std::string, LessNoCase> pending;
};

// The state of a loaded file, or why it cannot be used.
struct Loaded {
    DWORD status = ERROR_SUCCESS;
    std::string reason;
    KeyMap keys;
    bool exists = false;
    FileId id;
};

// Reports the outcome in status rather than by a return code, and the returned keys contain the ""
// entry in each case, so callers can look up the application key without a test. A missing file
// counts as success with exists false.
Loaded LoadFile(const std::string& file) {
    Loaded out;
    out.keys[""] = Key{"", {}};
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer; the file type
    // can be tested only afterwards. The tests below use the open descriptor, so they concern the
    // very file that is then read.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return out; // no file yet: an empty store
        out.exists = true;
        out.status = ErrorFromErrno(errno);
        out.reason = std::string("cannot open: ") + strerror(errno);
        return out;
    }
    out.exists = true;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        out.status = ErrorFromErrno(errno);
        out.reason = std::string("cannot read: ") + strerror(errno);
        close(fd);
        return out;
    }
    out.id = IdOf(st);
    // The file lists programs to load at start-up: one that someone else
    // owns or may change is not trusted.
    const uid_t me = geteuid();
    if (!S_ISREG(st.st_mode)) {
        out.status = ERROR_BADDB;
        out.reason = "not a regular file";
    } else if (st.st_uid != me) {
        out.status = ERROR_BADDB;
        out.reason = "owned by another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        out.status = ERROR_BADDB;
        out.reason = "writable by other users";
    } else if (st.st_size > kMaxFileSize) {
        out.status = ERROR_BADDB;
        out.reason = "too large";
    }
    if (out.status != ERROR_SUCCESS) {
        close(fd);
        return out;
    }
    std::string text;
    // The size limit was checked above, before this allocation. A file that shrinks meanwhile ends
    // the loop early and is reported as a read fault rather than parsed in part.
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Saved first, because close may change errno.
    const int err = errno;
    close(fd);
    if (got != text.size()) {
        out.status = ERROR_READ_FAULT;
        out.reason = std::string("cannot read: ") + strerror(err);
        return out;
    }
    std::string why;
    if (!Parse(text, &out.keys, &why)) {
        // Drops what was parsed before the error, so half a file is not taken for the settings.
        out.keys.clear();
        out.keys[""] = Key{"", {}};
        out.status = ERROR_BADDB;
        out.reason = why;
    }
    return out;
}

std::mutex g_mutex; // guards every store and the key handles
std::map<std::string, std::unique_ptr<Store>> g_stores;

// Stores are not removed from the map, so the pointer stays good for the life of the process. The
// folder is compared by exact case: "App" and "app" are two stores, although key names inside a
// store ignore case.
Store* StoreFor(const std::string& dir) {
    auto& s = g_stores[dir];
    if (!s) {
        s = std::make_unique<Store>();
        s->dir = dir;
        s->file = dir + "/" + kFileName;
    }
    return s.get();
}

void Report(Store* s) {
    if (s->reportedId == s->id && s->reportedReason == s->reason)
        return;
    s->reportedId = s->id;
    s->reportedReason = s->reason;
    fprintf(stderr, "halvern: the settings file %s cannot be used (%s); defaults apply\n",
            s->file.c_str(), s->reason.c_str());
}

// This process's keys not yet in the file, on top of what the file holds.
void AddPendingKeys(const Store* s, KeyMap* keys) {
    for (const std::string& path : s->pending)
        if (!path.empty())
            AddKeyPath(keys, path);
}

// Brings the cached view of a store up to date (g_mutex held).
void Refresh(Store* s) {
    struct stat st;
    const bool have = stat(s->file.c_str(), &st) == 0;
    // A missing file is a valid empty store, not an error. Pending keys are put back on top, or
    // keys created moments ago would vanish from view.
    if (!have && errno == ENOENT) {
        s->cached = true;
        s->id = FileId{};
        s->keys.clear();
        s->keys[""] = Key{"", {}};
        s->status = ERROR_SUCCESS;
        s->reason.clear();
        AddPendingKeys(s, &s->keys);
        return;
    }
    // Other stat failures do not return here: LoadFile tries the file and supplies the status and
    // reason. Without a successful stat the cached copy is not used.
    const FileId current = have ? IdOf(st) : FileId{};
    if (have && s->cached && !s->racy && current == s->id)
        return;
    Loaded l = LoadFile(s->file);
    s->cached = true;
    // The id taken from the opened file is preferred, as the path may have been replaced between
    // stat and open. The earlier stat serves when the file could not be opened.
    s->id = l.id == FileId{} ? current : l.id;
    s->racy = IsRacy(s->id);
    s->keys = std::move(l.keys);
    s->status = l.status;
    s->reason = l.reason;
    if (s->status != ERROR_SUCCESS)
        Report(s);
    else
        AddPendingKeys(s, &s->keys);
}

// On failure errno says why, and callers turn it into their return code, so each failing path must
// leave it meaningful.
bool MakeFolders(const std::string& dir) {
    // Each missing folder is made private; existing ones are left alone.
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash: "/a/b" yields "/a", and then the search
        // finds nothing and substr takes the whole "/a/b".
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (path.empty())
            continue;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what mkdir gives when a plain file has the name, so the result has to be
    // checked. ENOTDIR is set by hand because the successful stat gives no error of its own.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // The application's own folder holds what is loaded at start-up: keep
    // others from changing it.
    if (st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)))
        chmod(dir.c_str(), st.st_mode & 07755);
    return true;
}

// Moves an unusable file aside without replacing an earlier copy.
bool KeepAside(const std::string& file, std::string* keptAs) {
    // Tries file.corrupt, then file.corrupt.1 up to file.corrupt.999, and gives up after that
    // rather than overwrite an earlier copy.
    for (int n = 0; n < 1000; ++n) {
        std::string name = file + ".corrupt";
        if (n > 0)
            name += "." + std::to_string(n);
        if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            *keptAs = name;
            return true;
        }
        if (errno == EEXIST)
            continue;
        // The fallback tests first and renames after. lstat is used so that a symbolic link
        // pointing nowhere also counts as a taken name.
        if (errno == EINVAL || errno == ENOSYS) { // no atomic no-replace here
            struct stat st;
            if (lstat(name.c_str(), &st) == 0)
                continue;
            if (rename(file.c_str(), name.c_str()) == 0) {
                *keptAs = name;
                return true;
            }
        }
        return false;
    }
    errno = EEXIST;
    return false;
}

void RemoveStaleTemps(const std::string& dir) {
    // Under the lock no writer is between creating and renaming its
    // temporary, so any left is from a writer that died.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d))
        if (detail::IsTempNameFor(e->d_name, kFileName))
            unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
}

// Applies one change under the cross-process lock: reads the file again,
// runs change on its keys (which returns ERROR_SUCCESS to write, or an
// error to leave the file alone) and writes the result.
LONG Modify(Store* s, const std::function<LONG(KeyMap&)>& change) {
    // Called with g_mutex held. The change works on keys freshly read from disk, not on the cached
    // ones, so edits by other processes are kept. It therefore has to check again whatever the
    // caller saw in the cache.
    if (!MakeFolders(s->dir))
        return static_cast<LONG>(ErrorFromErrno(errno));
    const std::string lockPath = s->dir + "/" + kLockName;
    // The lock has its own file because the settings file is replaced by rename: a lock on that
    // would stay with the old file while the next writer locked the new one. It must not be
    // deleted after use, for the same reason.
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        return static_cast<LONG>(ErrorFromErrno(errno));
    // A signal may interrupt the wait, which is then resumed. Other threads needing g_mutex wait
    // along with it.
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            close(lock);
            return static_cast<LONG>(ErrorFromErrno(err));
        }
    }
    auto finish = [&](LONG rc) {
        close(lock); // drops the lock
        return rc;
    };
    Loaded l = LoadFile(s->file);
    // The change then starts from an empty store, so the unusable file must be moved away first or
    // the rename below would destroy it. If that fails, nothing is written and the caller gets the
    // file's own error.
    if (l.status != ERROR_SUCCESS) {
        std::string keptAs;
        if (!KeepAside(s->file, &keptAs))
            return finish(static_cast<LONG>(l.status));
        fprintf(stderr, "halvern: kept the unusable settings file as %s\n", keptAs.c_str());
        l.keys.clear();
        l.keys[""] = Key{"", {}};
    }
    // Must come before the change: a value may be set in a key that so far exists only in memory,
    // and the change would otherwise find the key missing.
    AddPendingKeys(s, &l.keys);
    const LONG rc = change(l.keys);
    if (rc != ERROR_SUCCESS) {
        // A refusal can mean that the file differs from the cached view, so the next Refresh has
        // to load it again.
        s->cached = false;
        return finish(rc);
    }
    // Has to run before the new temporary is created, or it could remove that one as well.
    RemoveStaleTemps(s->dir);
    const std::string text = Serialize(l.keys);
    std::string temp;
    const int fd = detail::CreateTempBeside(s->file, &temp);
    if (fd < 0)
        return finish(static_cast<LONG>(ErrorFromErrno(errno)));
    // The contents are synced before the rename, so a crash leaves the old file or the complete
    // new one under the real name. The mode matters too: LoadFile refuses a file that group or
    // others may write.
    bool ok =
        detail::WriteAll(fd, text.data(), text.size()) && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (ok) {
        Hook("temp-written");
        ok = rename(temp.c_str(), s->file.c_str()) == 0;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        s->cached = false;
        return finish(static_cast<LONG>(ErrorFromErrno(err)));
    }
    // The fsync above covers the file's contents; the new name belongs to the folder, which is
    // synced separately.
    detail::SyncFolder(s->dir);
    // The pending keys were part of the text just written. On each earlier return they stay
    // pending, so a later change or the exit can try again.
    s->pending.clear();
    Hook("renamed");
    struct stat st;
    if (stat(s->file.c_str(), &st) == 0) {
        s->cached = true;
        s->id = IdOf(st);
        // The file is only moments old, so the next Refresh reads it once more instead of relying
        // on its id.
        s->racy = true;
        s->keys = std::move(l.keys);
        s->status = ERROR_SUCCESS;
        s->reason.clear();
    } else {
        s->cached = false;
    }
    return finish(ERROR_SUCCESS);
}

// ---------------------------------------------------------------- handles

// Where a key lives: the components below HKEY_CURRENT_USER.
struct KeyHandle {
    // Holds names, not a pointer to a key, so each call resolves them afresh. A handle can thus
    // outlive its key, and value calls through it then return ERROR_KEY_DELETED.
    std::vector<std::string> parts;
    REGSAM access = 0;
};

std::unordered_map<uintptr_t, KeyHandle> g_handles;
// Numbers start above zero, so a handle is not null, and wrap before 0x80000000, where the
// predefined keys begin.
uintptr_t g_nextHandle = 0x1000;

bool IsPredefined(HKEY h) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    return v >= 0x80000000u && v <= 0x8000000Fu;
}

HKEY NewHandle(KeyHandle k) {
    // After a wrap, numbers still in use are skipped. A closed handle's number comes back only
    // when the counter has gone round, so a stale handle is normally rejected.
    uintptr_t id;
    do {
        id = g_nextHandle++;
        if (g_nextHandle >= 0x80000000u)
            g_nextHandle = 0x1000;
    } while (g_handles.count(id) != 0);
    g_handles.emplace(id, std::move(k));
    return reinterpret_cast<HKEY>(id);
}

// Takes the first absolute path found. HALVERN_CONFIG_DIR is used as it is, while the others get a
// subfolder: with XDG_CONFIG_HOME=/x, application Demo uses /x/halvern/Demo/settings.conf. The
// environment is read at each call, so changing it leads later calls to another store.
std::string ConfigBase() {
    const char* dir = getenv("HALVERN_CONFIG_DIR");
    if (dir != nullptr && dir[0] == '/')
        return dir;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') // relative values are ignored, as XDG says
        return std::string(xdg) + "/halvern";
    const char* home = getenv("HOME");
    std::string h = home != nullptr && home[0] == '/' ? home : "";
    if (h.empty()) {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        // getpwuid_r returns 0 also when the user has no entry; only res tells the two apart.
        if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr)
            h = res->pw_dir;
    }
    return h + "/.config/halvern";
}

bool ValidAppName(const std::string& app) {
    // The name becomes a folder below ConfigBase, so it must be a single path element that cannot
    // lead elsewhere.
    return ValidKeyComponent(app) && app != "." && app != ".." &&
           app.find('/') == std::string::npos;
}

// A resolved key: its store (null for the keys above the application key)
// and its path inside the store.
struct Resolved {
    LONG rc = ERROR_SUCCESS;
    Store* store = nullptr;
    std::string path;
    std::vector<std::string> parts;
};

// Resolves hKey\lpSubKey (g_mutex held).
Resolved Resolve(HKEY hKey, LPCSTR lpSubKey) {
    // From HKEY_CURRENT_USER, "Software\HALVERN\App\Window\Main" gives the store of App and the
    // path "Window\Main". With fewer than three components the store stays null, which callers
    // must test. Nothing on disk is touched or checked for existence here.
    Resolved r;
    if (IsPredefined(hKey)) {
        if (hKey != HKEY_CURRENT_USER) {
            r.rc = ERROR_FILE_NOT_FOUND; // no other branch exists here
            return r;
        }
    } else {
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(hKey));
        if (it == g_handles.end()) {
            r.rc = ERROR_INVALID_HANDLE;
            return r;
        }
        r.parts = it->second.parts;
    }
    std::vector<std::string> more;
    if (lpSubKey != nullptr && !SplitPath(lpSubKey, &more)) {
        r.rc = ERROR_BAD_PATHNAME;
        return r;
    }
    r.parts.insert(r.parts.end(), more.begin(), more.end());
    if ((r.parts.size() >= 1 && !EqualNoCase(r.parts[0], "Software")) ||
        (r.parts.size() >= 2 && !EqualNoCase(r.parts[1], kCompany))) {
        r.rc = ERROR_FILE_NOT_FOUND;
        return r;
    }
    if (r.parts.size() >= 3) {
        if (!ValidAppName(r.parts[2])) {
            r.rc = ERROR_BAD_PATHNAME;
            return r;
        }
        r.store = StoreFor(ConfigBase() + "/" + r.parts[2]);
        r.path = JoinPath(r.parts, 3);
    }
    return r;
}

// Writes the keys a store holds only in memory (g_mutex held).
LONG FlushStore(Store* s) {
    // The change itself does nothing: Modify adds the pending keys before calling it and then
    // writes the result.
    if (s->pending.empty())
        return ERROR_SUCCESS;
    return Modify(s, [](KeyMap&) -> LONG { return ERROR_SUCCESS; });
}

// At a normal exit every store writes its pending keys, unless its folder
// has gone meanwhile (someone removed the settings: nothing to keep).
void FlushPendingKeys() {
    // Skipping stores whose folder is gone matters because Modify would create the folder again.
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto& entry : g_stores) {
        Store* s = entry.second.get();
        struct stat st;
        if (!s->pending.empty() && stat(s->dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            FlushStore(s);
    }
}

void KeepPendingUntilExit() {
    // Registered once, at the first key made in memory. The globals above already exist by the
    // time of a normal call, so the exit handler runs before they are destroyed.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(FlushPendingKeys); });
}

// A null name is accepted and means the default value, as an empty one does.
LONG CheckValueName(LPCSTR name) {
    return name != nullptr && strlen(name) > kMaxNameLength ? ERROR_INVALID_PARAMETER
                                                            : ERROR_SUCCESS;
}

} // namespace

// Keys above the application key open without any file, since they have no store. For the others
// the file must be usable and the key present, in the file or pending. The access wanted is only
// recorded here; the value functions enforce it.
LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult) {
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> g(g_mutex);
    Resolved r = Resolve(hKey, lpSubKey);
    if (r.rc != ERROR_SUCCESS)
        return r.rc;
    if (r.store != nullptr) {
        Refresh(r.store);
        if (r.store->status != ERROR_SUCCESS)
            return static_cast<LONG>(r.store->status);
        // The application key exists once its file does (or is to be made).
        if (r.path.empty() ? r.store->id == FileId{} && r.store->pending.empty()
                           : r.store->keys.find(r.path) == r.store->keys.end())
            return ERROR_FILE_NOT_FOUND;
    }
    *phkResult = NewHandle(KeyHandle{r.parts, samDesired});
    return ERROR_SUCCESS;
}

// A missing key is normally made in memory only and reported as new. Just when the file is
// unusable does the call write at once, through Modify.
LONG RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired, const void*,
                    HKEY* phkResult, DWORD* lpdwDisposition) {
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> g(g_mutex);
    Resolved r = Resolve(hKey, lpSubKey);
    if (r.rc == ERROR_FILE_NOT_FOUND)
        return ERROR_ACCESS_DENIED; // outside our branch nothing can be made
    if (r.rc != ERROR_SUCCESS)
        return r.rc;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (r.store != nullptr) {
        Refresh(r.store);
        // The application key has no entry that could be missing from the map, so its existence is
        // judged by the file, or by a pending key that will bring the file about.
        const bool exists =
            r.store->status == ERROR_SUCCESS &&
            (r.path.empty() ? !(r.store->id == FileId{}) || !r.store->pending.empty()
                            : r.store->keys.count(r.path) != 0);
        if (!exists && r.store->status == ERROR_SUCCESS) {
            // Made in memory; the file takes it with the next change or at
            // exit. The folder must be possible, as for any change.
            if (!MakeFolders(r.store->dir))
                return static_cast<LONG>(ErrorFromErrno(errno));
            KeepPendingUntilExit();
            // Recorded in both places: pending survives a reload and reaches the next write, while
            // the cached keys show the new key to the next lookup.
            r.store->pending.insert(r.path);
            AddKeyPath(&r.store->keys, r.path);
            disposition = REG_CREATED_NEW_KEY;
        } else if (!exists) {
            // The file is unusable here, so Modify sets it aside and starts a new one. Whether the
            // key is new is decided under the lock, since another process may have put a good file
            // there meanwhile.
            const std::string path = r.path;
            bool created = false;
            const LONG rc = Modify(r.store, [&](KeyMap& keys) -> LONG {
                if (!path.empty() && keys.count(path) == 0) {
                    AddKeyPath(&keys, path);
                    created = true;
                } else if (path.empty()) {
                    created = true; // the file itself is new
                }
                return ERROR_SUCCESS;
            });
            if (rc != ERROR_SUCCESS)
                return rc;
            if (created)
                disposition = REG_CREATED_NEW_KEY;
        }
    }
    *phkResult = NewHandle(KeyHandle{r.parts, samDesired});
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY hKey) {
    std::lock_guard<std::mutex> g(g_mutex);
    // Only pending keys need this: RegSetValueEx and the delete functions have written their
    // changes by the time they return success.
    Resolved r = Resolve(hKey, nullptr);
    if (r.rc != ERROR_SUCCESS)
        return r.rc;
    return r.store != nullptr ? FlushStore(r.store) : ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey))
        return ERROR_SUCCESS;
    // Only the handle goes; the key and its pending state stay. Closing the same handle twice
    // gives ERROR_INVALID_HANDLE unless the number has been given out again.
    std::lock_guard<std::mutex> g(g_mutex);
    return g_handles.erase(reinterpret_cast<uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS
                                                                   : ERROR_INVALID_HANDLE;
}

namespace {

// Resolves an open handle for a value operation needing the given access.
LONG HandleForValues(HKEY hKey, REGSAM need, Resolved* r) {
    // Predefined keys have no entry in the handle table and therefore no recorded access to test.
    // They resolve without a store, so the value functions turn them away later.
    if (IsPredefined(hKey)) {
        *r = Resolve(hKey, nullptr);
    } else {
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(hKey));
        if (it == g_handles.end())
            return ERROR_INVALID_HANDLE;
        // Each bit in need must have been requested when the handle was opened.
        if ((it->second.access & need) != need)
            return ERROR_ACCESS_DENIED;
        *r = Resolve(hKey, nullptr);
    }
    return r->rc;
}

} // namespace

// With a null data pointer the call reports just type and size, so callers can ask first and fetch
// second. *lpcbData is the buffer size on entry and the value's size on return.
LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData,
                     DWORD* lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_mutex);
    Resolved r;
    LONG rc = HandleForValues(hKey, KEY_QUERY_VALUE, &r);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (r.store == nullptr)
        return ERROR_FILE_NOT_FOUND; // the keys above the application hold no values
    Refresh(r.store);
    if (r.store->status != ERROR_SUCCESS)
        return static_cast<LONG>(r.store->status);
    auto k = r.store->keys.find(r.path);
    // The handle was valid when opened, so a missing key has been deleted since, perhaps by
    // another process.
    if (k == r.store->keys.end())
        return ERROR_KEY_DELETED;
    const Value* v = k->second.Find(lpValueName != nullptr ? lpValueName : "");
    if (v == nullptr)
        return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr)
        *lpType = v->type;
    // Counts the stored NUL of a text: "abc" has size 4.
    const DWORD size = static_cast<DWORD>(v->data.size());
    if (lpData == nullptr) {
        if (lpcbData != nullptr)
            *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // Nothing is copied into a buffer that is too small, but the type and the needed size are
    // already reported.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size > 0)
        memcpy(lpData, v->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                   DWORD cbData) {
    // A null pointer is acceptable only for an empty value.
    if ((lpData == nullptr && cbData != 0) || cbData > kMaxSettingsValueSize ||
        CheckValueName(lpValueName) != ERROR_SUCCESS)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_mutex);
    Resolved r;
    LONG rc = HandleForValues(hKey, KEY_SET_VALUE, &r);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (r.store == nullptr)
        return ERROR_ACCESS_DENIED;
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    const std::string data =
        cbData != 0 ? std::string(reinterpret_cast<const char*>(lpData), cbData) : std::string();
    const std::string path = r.path;
    // Each successful call rewrites and syncs the whole file, even when the value is unchanged.
    // The key is looked up inside the change because another process may have removed it.
    return Modify(r.store, [&](KeyMap& keys) -> LONG {
        auto k = keys.find(path);
        if (k == keys.end()) {
            if (!path.empty())
                return ERROR_KEY_DELETED;
            k = keys.emplace("", Key{"", {}}).first;
        }
        // An existing value keeps its place and the spelling of its name; only type and data
        // change.
        if (Value* v = k->second.Find(name)) {
            v->type = dwType;
            v->data = data;
        } else {
            k->second.values.push_back(Value{name, dwType, data});
        }
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY hKey, LPCSTR lpValueName) {
    if (CheckValueName(lpValueName) != ERROR_SUCCESS)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_mutex);
    Resolved r;
    LONG rc = HandleForValues(hKey, KEY_SET_VALUE, &r);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (r.store == nullptr)
        return ERROR_FILE_NOT_FOUND;
    Refresh(r.store);
    // This look at the cache saves taking the lock and rewriting the file. With an unusable file
    // it is skipped, and Modify deals with the file.
    if (r.store->status == ERROR_SUCCESS) {
        // Nothing to delete means nothing to write.
        auto k = r.store->keys.find(r.path);
        if (k == r.store->keys.end())
            return ERROR_KEY_DELETED;
        if (k->second.Find(lpValueName != nullptr ? lpValueName : "") == nullptr)
            return ERROR_FILE_NOT_FOUND;
    }
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    const std::string path = r.path;
    // Repeats the search on the fresh keys, as another process may have removed the value since.
    // An error returned here leaves the file unwritten.
    return Modify(r.store, [&](KeyMap& keys) -> LONG {
        auto k = keys.find(path);
        if (k == keys.end())
            return ERROR_KEY_DELETED;
        auto& vals = k->second.values;
        for (auto it = vals.begin(); it != vals.end(); ++it) {
            if (EqualNoCase(it->name, name)) {
                // Returns at once because erase invalidates the iterator; names are unique, so
                // there is no second match to look for.
                vals.erase(it);
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LONG RegDeleteKey(HKEY hKey, LPCSTR lpSubKey) {
    if (lpSubKey == nullptr || *lpSubKey == '\0')
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_mutex);
    Resolved r = Resolve(hKey, lpSubKey);
    if (r.rc != ERROR_SUCCESS)
        return r.rc;
    if (r.store == nullptr || r.path.empty())
        return ERROR_ACCESS_DENIED; // the branch and the application key stay
    Refresh(r.store);
    if (r.store->status == ERROR_SUCCESS && r.store->keys.count(r.path) == 0)
        return ERROR_FILE_NOT_FOUND;
    const std::string path = r.path;
    return Modify(r.store, [&](KeyMap& keys) -> LONG {
        auto k = keys.find(path);
        if (k == keys.end())
            return ERROR_FILE_NOT_FOUND;
        // The backslash separates real subkeys from names that merely start alike. Deleting "Win"
        // is refused if "Win\Main" exists, while "Window" does not match "Win\" and is no
        // obstacle. Looking at one entry is enough, as subkeys sort together from this prefix on.
        const std::string prefix = path + "\\";
        auto child = keys.lower_bound(prefix);
        if (child != keys.end() && child->first.size() > prefix.size() &&
            EqualNoCase(child->first.substr(0, prefix.size()), prefix))
            return ERROR_ACCESS_DENIED; // keys below it
        // A key that was only pending is removed as well: Modify had added it to these keys, and
        // it clears the pending set once the file is written.
        keys.erase(k);
        return ERROR_SUCCESS;
    });
}

DWORD GetSettingsFileStatus(LPCSTR lpszApp, std::string* path, std::string* reason) {
    // A bad name leaves both outputs untouched. For a good one, a file that does not exist yet is
    // a success with an empty reason.
    if (lpszApp == nullptr || !ValidAppName(lpszApp))
        return ERROR_BAD_PATHNAME;
    std::lock_guard<std::mutex> g(g_mutex);
    Store* s = StoreFor(ConfigBase() + "/" + lpszApp);
    Refresh(s);
    if (path != nullptr)
        *path = s->file;
    if (reason != nullptr)
        *reason = s->reason;
    return s->status;
}

// ---------------------------------------------------------------- profile

void CWinAppProfile::SetRegistryKey(LPCSTR lpszRegistryKey) {
    m_strRegistryKey = lpszRegistryKey != nullptr ? lpszRegistryKey : "";
}

void CWinAppProfile::SetProfileName(LPCSTR lpszProfileName) {
    m_strProfileName = lpszProfileName != nullptr ? lpszProfileName : "";
}

// The caller must close the returned key. Even a read passes through here and creates a missing
// section, which is why such keys wait in memory instead of being written at once.
HKEY CWinAppProfile::GetSectionKey(LPCSTR lpszSection) {
    // Until both names are set there is no key, so the getters return their defaults and the
    // writers FALSE. The same happens when the registry key is not the one company branch that
    // Resolve accepts.
    if (m_strRegistryKey.empty() || m_strProfileName.empty() || lpszSection == nullptr)
        return nullptr;
    const std::string path =
        "Software\\" + m_strRegistryKey + "\\" + m_strProfileName + "\\" + lpszSection;
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

UINT CWinAppProfile::GetProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, int nDefault) {
    HKEY key = GetSectionKey(lpszSection);
    if (key == nullptr)
        return static_cast<UINT>(nDefault);
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG rc =
        RegQueryValueEx(key, lpszEntry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // The size alone would not do: the text "abc" with its NUL is four bytes too. Any mismatch
    // gives the default.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
        return static_cast<UINT>(nDefault);
    return value;
}

BOOL CWinAppProfile::WriteProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, int nValue) {
    HKEY key = GetSectionKey(lpszSection);
    if (key == nullptr)
        return FALSE;
    // A negative number keeps its bits: -1 is stored as dword:ffffffff, and GetProfileInt returns
    // it as 4294967295, which the caller has to convert back to int.
    const DWORD value = static_cast<DWORD>(nValue);
    const LONG rc = RegSetValueEx(key, lpszEntry, 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

std::string CWinAppProfile::GetProfileString(LPCSTR lpszSection, LPCSTR lpszEntry,
                                             LPCSTR lpszDefault) {
    const std::string fallback = lpszDefault != nullptr ? lpszDefault : "";
    HKEY key = GetSectionKey(lpszSection);
    if (key == nullptr)
        return fallback;
    DWORD type = 0, size = 0;
    // Asks for the size, then fetches. The mutex is released in between, so the value may change:
    // if it grew, the second call fails and the fallback is returned; if it shrank, the buffer is
    // cut to the new size.
    LONG rc = RegQueryValueEx(key, lpszEntry, nullptr, &type, nullptr, &size);
    std::string text;
    if (rc == ERROR_SUCCESS && type == REG_SZ) {
        std::string buf(size, '\0');
        rc = RegQueryValueEx(key, lpszEntry, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &size);
        if (rc == ERROR_SUCCESS) {
            buf.resize(size);
            // Ends the text at its first NUL. A value stored without one gives npos here and is
            // taken whole.
            text = buf.substr(0, buf.find('\0'));
        }
    }
    RegCloseKey(key);
    // The type is tested again because the second query may have seen a different value. A stored
    // empty text is returned as such, not replaced by the fallback.
    return rc == ERROR_SUCCESS && type == REG_SZ ? text : fallback;
}

BOOL CWinAppProfile::WriteProfileString(LPCSTR lpszSection, LPCSTR lpszEntry, LPCSTR lpszValue) {
    // A null entry deletes the whole section, and a null value below deletes one entry. Deleting
    // something that is not there returns FALSE.
    if (lpszEntry == nullptr) {
        if (m_strRegistryKey.empty() || m_strProfileName.empty() || lpszSection == nullptr)
            return FALSE;
        // Opens the application key rather than the section, since GetSectionKey would first
        // create the very section to be deleted. RegDeleteKey refuses a section that still has
        // subsections.
        const std::string app = "Software\\" + m_strRegistryKey + "\\" + m_strProfileName;
        HKEY appKey = nullptr;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, app.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                           nullptr, &appKey, nullptr) != ERROR_SUCCESS)
            return FALSE;
        const LONG rc = RegDeleteKey(appKey, lpszSection);
        RegCloseKey(appKey);
        return rc == ERROR_SUCCESS;
    }
    HKEY key = GetSectionKey(lpszSection);
    if (key == nullptr)
        return FALSE;
    LONG rc;
    // A text is stored with its NUL, which FormatValue requires for the quoted form.
    if (lpszValue == nullptr)
        rc = RegDeleteValue(key, lpszEntry);
    else
        rc = RegSetValueEx(key, lpszEntry, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpszValue),
                           static_cast<DWORD>(strlen(lpszValue) + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

BOOL CWinAppProfile::GetProfileBinary(LPCSTR lpszSection, LPCSTR lpszEntry, BYTE** ppData,
                                      UINT* pBytes) {
    if (ppData == nullptr || pBytes == nullptr)
        return FALSE;
    *ppData = nullptr;
    *pBytes = 0;
    HKEY key = GetSectionKey(lpszSection);
    if (key == nullptr)
        return FALSE;
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueEx(key, lpszEntry, nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS && type == REG_BINARY) {
        // On success the buffer passes to the caller, who must free it with delete[]. An empty
        // value still gets a buffer, so it returns TRUE with *pBytes 0 and can be told from a
        // missing one.
        BYTE* buf = new BYTE[size > 0 ? size : 1];
        rc = RegQueryValueEx(key, lpszEntry, nullptr, &type, buf, &size);
        if (rc == ERROR_SUCCESS) {
            *ppData = buf;
            *pBytes = size;
        } else {
            delete[] buf;
        }
    }
    RegCloseKey(key);
    return *ppData != nullptr;
}

BOOL CWinAppProfile::WriteProfileBinary(LPCSTR lpszSection, LPCSTR lpszEntry, const BYTE* pData,
                                        UINT nBytes) {
    HKEY key = GetSectionKey(lpszSection);
    if (key == nullptr)
        return FALSE;
    // A null pData is accepted together with nBytes 0 and stores an empty value.
    const LONG rc = RegSetValueEx(key, lpszEntry, 0, REG_BINARY, pData, nBytes);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

namespace testhooks {
void SetSettingsWriteHook(void (*hook)(const char* stage)) {
    // A null hook switches the calls off again.
    g_writeHook.store(hook);
}

bool ParseSettingsText(const std::string& text, std::string* canonical, std::string* reason) {
    // Works on text alone, without a store or a lock. The canonical form has sorted sections, no
    // comments and lower-case hex digits: dword:0000002A comes back as dword:0000002a. On failure
    // only *reason is set.
    KeyMap keys;
    std::string why;
    if (!Parse(text, &keys, &why)) {
        if (reason != nullptr)
            *reason = why;
        return false;
    }
    if (canonical != nullptr)
        *canonical = Serialize(keys);
    return true;
}
} // namespace testhooks

} // namespace plat
