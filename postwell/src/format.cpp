// The SMTP message and its formatting: an RFC 5322 header and a body that is
// the text alone or a MIME multipart body with the text and the files.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/base.h"
#include "postwell/mail.h"

namespace {

constexpr unsigned long kReadBlock = 55296; // 1024 Base64 lines of 54 bytes
constexpr unsigned long kLineBytes = 54;
constexpr size_t kMaxLine = 998; // RFC 5322 line limit, without CR LF

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two Base64 digits of every 12-bit value, in the order they are
// written: one look-up per half of a 3-byte group.
const auto kDigitPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (unsigned v = 0; v < 4096; ++v)
        pairs[v] = {kBase64[v >> 6], kBase64[v & 63]};
    return pairs;
}();

// 3 bytes -> 4 digits.
inline void EncodeGroup(const unsigned char* in, char* out) {
    const unsigned v = unsigned{in[0]} << 16 | unsigned{in[1]} << 8 | in[2];
    std::memcpy(out, kDigitPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kDigitPairs[v & 0xFFF].data(), 2);
}

// 6 bytes -> 8 digits, reading 8 bytes: the caller has 2 more after the 6.
inline void EncodeTwoGroups(const unsigned char* in, char* out) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    word = __builtin_bswap64(word) >> 16; // the 6 bytes, first one highest
    char digits[8];
    std::memcpy(digits, kDigitPairs[word >> 36 & 0xFFF].data(), 2);
    std::memcpy(digits + 2, kDigitPairs[word >> 24 & 0xFFF].data(), 2);
    std::memcpy(digits + 4, kDigitPairs[word >> 12 & 0xFFF].data(), 2);
    std::memcpy(digits + 6, kDigitPairs[word & 0xFFF].data(), 2);
    std::memcpy(out, digits, 8);
}

// Encodes length bytes, padded at the end; returns the digits written.
size_t EncodeRun(const unsigned char* in, size_t length, char* out) {
    char* const start = out;
    size_t i = 0;
    for (; i + 8 <= length; i += 6, out += 8)
        EncodeTwoGroups(in + i, out);
    for (; i + 3 <= length; i += 3, out += 4)
        EncodeGroup(in + i, out);
    if (i < length) { // 1 or 2 bytes left: the missing bits are zero, then "="
        const unsigned v = unsigned{in[i]} << 16 | (i + 1 < length ? unsigned{in[i + 1]} << 8 : 0);
        std::memcpy(out, kDigitPairs[v >> 12].data(), 2);
        out[2] = i + 1 < length ? kBase64[v >> 6 & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return static_cast<size_t>(out - start);
}

// Encodes length bytes as lines of 72 digits (54 bytes), each ended by CR LF,
// the last one shorter; returns the characters written.
size_t EncodeLines(const unsigned char* in, size_t length, char* out) {
    char* const start = out;
    size_t i = 0;
    // Whole lines, while the 8-byte reads stay inside the input.
    for (; i + kLineBytes + 2 <= length; i += kLineBytes) {
        for (size_t g = 0; g < kLineBytes; g += 6, out += 8)
            EncodeTwoGroups(in + i + g, out);
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
    }
    for (; i < length; i += kLineBytes) {
        out += EncodeRun(in + i, std::min<size_t>(kLineBytes, length - i), out);
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
    }
    return static_cast<size_t>(out - start);
}

// The size EncodeLines gives for length bytes.
constexpr size_t EncodedLinesSize(size_t length) {
    const size_t lines = (length + kLineBytes - 1) / kLineBytes;
    return (length + 2) / 3 * 4 + lines * 2;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct SContentType {
    const char* ext;
    const char* type;
    bool base64;
};
const SContentType kTypes[] = {
    {"zip", "application/x-zip-compressed", true},
    {"gz", "application/x-gzip", true},
    {"gif", "image/gif", true},
    {"jpeg", "image/jpeg", true},
    {"jpg", "image/jpeg", true},
    {"bmp", "image/bmp", true},
    {"txt", "text/plain", false},
    {"htm", "text/html", false},
    {"html", "text/html", false},
    {"doc", "application/msword", true},
    {"xml", "text/xml", false},
    {"xsl", "text/xml", false},
    {"tar", "application/x-tar", true},
};

// The extension is everything after the first "." of the name.
const SContentType& TypeOf(const char* fileName) {
    static const SContentType other{"", "application/octet-stream", true};
    const char* dot = std::strchr(fileName, '.');
    if (!dot)
        return other;
    for (const SContentType& t : kTypes)
        if (strcasecmp(dot + 1, t.ext) == 0)
            return t;
    return other;
}

// Header values are one line: a line break in them would start a header of
// the caller's choosing.
std::string OneLine(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return s;
}

// The inside of a quoted string.
std::string Quoted(const char* text) {
    std::string out;
    for (char c : OneLine(text)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Line ends become CR LF, and every line that starts with "." gets a second
// one, so that no line of the data can end it early and the receiver, which
// strips one dot, gets the text as it was.
void AppendTransparent(std::string& out, const char* p, size_t n) {
    // Line by line: each run up to a line end goes in one append. The next
    // CR and the next LF are each looked for again only once passed, so
    // that the text is scanned once whichever line ends it uses.
    const char* const end = p + n;
    const char* cr = nullptr;
    const char* lf = nullptr;
    const auto next = [&](const char*& at, char c) {
        if (at && at >= p)
            return;
        const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
        at = found ? static_cast<const char*>(found) : end;
    };
    while (p < end) {
        if (*p == '.')
            out += '.';
        next(cr, '\r');
        next(lf, '\n');
        const char* stop = std::min(cr, lf);
        out.append(p, static_cast<size_t>(stop - p));
        if (stop == end)
            return;
        if (stop == cr && stop + 1 == lf)
            ++stop;
        out += "\r\n";
        p = stop + 1;
    }
}

// Whether bytes can go as 7bit: no NUL, nothing above 127, no line longer
// than the limit.
bool Is7Bit(const std::vector<unsigned char>& data) {
    size_t line = 0;
    for (unsigned char c : data) {
        if (c == 0 || c > 127)
            return false;
        if (c == '\r' || c == '\n') {
            line = 0;
            continue;
        }
        if (++line > kMaxLine)
            return false;
    }
    return true;
}

// Makes room for more bytes after used; false when the size overflows or
// memory runs out. Doubling keeps appending linear in the size of a large
// attachment.
bool Grow(char*& buffer, unsigned long& capacity, unsigned long used, size_t more) {
    if (more > ~0ul - used)
        return false;
    if (used + more <= capacity)
        return true;
    const unsigned long want =
        std::max({used + static_cast<unsigned long>(more), capacity * 2, capacity + 1024ul});
    char* grown = static_cast<char*>(std::realloc(buffer, want));
    if (!grown)
        return false;
    buffer = grown;
    capacity = want;
    // A large attachment's body is written once, front to back: huge pages
    // spare the thousands of first-touch faults of small ones.
    constexpr uintptr_t kHuge = 2u << 20;
    if (want >= 2 * kHuge) {
        const uintptr_t from = (reinterpret_cast<uintptr_t>(grown) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(grown) + want) & ~(kHuge - 1);
        if (to > from)
            madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    return true;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    va_list a, b;
    va_start(a, format);
    va_copy(b, a);
    // Most texts fit a small buffer: formatted once.
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, a);
    va_end(a);
    std::string s;
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        s.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        s.assign(static_cast<size_t>(n), '\0');
        std::vsnprintf(s.data(), s.size() + 1, format, b);
    }
    va_end(b);
    return s;
}

} // namespace

// ------------------------------------------------------------------ clock

CMailClock::~CMailClock() = default;

time_t CMailClock::Now() const {
    return std::time(nullptr);
}

int32_t CMailClock::TickMs() const {
    return static_cast<int32_t>(plat::GetTickCount());
}

// ------------------------------------------------------------------ message

CSMTPMsg::CSMTPMsg() = default;

CSMTPMsg::~CSMTPMsg() {
    ResetData();
}

int CSMTPMsg::GetFrom(char*& from) {
    if (!m_pszFrom)
        return 0;
    from = m_pszFrom;
    return 1;
}

int CSMTPMsg::SetFrom(const char* from) {
    char* copy = strdup(from ? from : "");
    if (!copy)
        return 0;
    std::free(m_pszFrom);
    m_pszFrom = copy;
    return 1;
}

int CSMTPMsg::GetHeader(char*& data, unsigned long& length) {
    if (!m_pHeader || !m_nHeaderLength)
        return 0;
    data = m_pHeader;
    length = m_nHeaderLength;
    return 1;
}

int CSMTPMsg::GetBody(char*& data, unsigned long& length) {
    if (!m_pBody || !m_nBodyLength)
        return 0;
    data = m_pBody;
    length = m_nBodyLength;
    return 1;
}

bool CSMTPMsg::IsValidAddress(const char* address) {
    if (!address || !std::strchr(address, '@'))
        return false;
    for (const char* p = address; *p; ++p)
        if (*p == '\r' || *p == '\n' || *p == '<' || *p == '>' || *p == ' ' || *p == '\t')
            return false;
    return true;
}

int CSMTPMsg::AddData(const void* data, unsigned long length, char*& buffer, unsigned long& used,
                      unsigned long& capacity) {
    if (!length)
        return 1;
    if (!Grow(buffer, capacity, used, length + 1))
        return 0;
    std::memcpy(buffer + used, data, length);
    used += length;
    return 1;
}

bool CSMTPMsg::EncodeBase64(const unsigned char* in, char* out, unsigned long length) {
    out[EncodeRun(in, length, out)] = '\0';
    return true;
}

void CSMTPMsg::ResetData() {
    std::free(m_pszFrom);
    std::free(m_pHeader);
    std::free(m_pBody);
    m_pszFrom = m_pHeader = m_pBody = nullptr;
    m_nHeaderLength = m_nHeaderCapacity = m_nBodyLength = m_nBodyCapacity = 0;
    m_bFormatted = false;
}

int CSMTPMsg::AddHeader(const char* text) {
    return AddData(text, std::strlen(text), m_pHeader, m_nHeaderLength, m_nHeaderCapacity);
}

int CSMTPMsg::AddBody(const char* text) {
    return AddText(text, std::strlen(text));
}

int CSMTPMsg::AddText(const char* text, unsigned long length) {
    return AddData(text, length, m_pBody, m_nBodyLength, m_nBodyCapacity);
}

int CSMTPMsg::Format() {
    if (m_bFormatted)
        return 1;
    std::free(m_pHeader);
    std::free(m_pBody);
    m_pHeader = m_pBody = nullptr;
    m_nHeaderLength = m_nHeaderCapacity = m_nBodyLength = m_nBodyCapacity = 0;
    m_bFormatted = FormatOnce() == 1;
    return m_bFormatted ? 1 : 0;
}

int CSMTPMsg::FormatOnce() {
    static const CMailClock systemClock;
    const CMailClock& clock = m_pClock ? *m_pClock : systemClock;

    char* from = nullptr;
    if (!GetFrom(from) || !IsValidAddress(from))
        return 0;
    if (!AddHeader(Printf("From: %s\r\n", from).c_str()))
        return 0;

    std::string to = "To: ";
    const int count = GetNumRecipients(RT_TO);
    for (int i = 0; i < count; ++i) {
        char* address = nullptr;
        char* name = nullptr;
        if (!GetRecipient(address, name, i, RT_TO) || !IsValidAddress(address))
            return 0;
        if (i)
            to += ", ";
        if (!name || !*name || std::strcmp(name, address) == 0)
            to += address;
        else
            to.append("\"").append(Quoted(name)).append("\" <").append(address).append(">");
    }
    to += "\r\n";
    if (!AddHeader(to.c_str()))
        return 0;

    const time_t now = clock.Now();
    struct tm local {};
    localtime_r(&now, &local);
    const long zone = local.tm_gmtoff / 60;
    const long absZone = zone < 0 ? -zone : zone;
    if (!AddHeader(Printf("Date: %s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld\r\n",
                          kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                          local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                          zone < 0 ? '-' : '+', absZone / 60, absZone % 60)
                       .c_str()))
        return 0;
    if (!AddHeader("X_Mailer: postwell\r\n"))
        return 0;
    const int files = GetNumFiles();
    if (files > 0 && !AddHeader("MIME-Version: 1.0\r\n"))
        return 0;

    char* subject = nullptr;
    if (!GetSubject(subject))
        return 0;
    if (!AddHeader(Printf("Subject: %s\r\n", OneLine(subject).c_str()).c_str()))
        return 0;

    char* text = nullptr;
    const bool hasText = GetText(text) != 0;
    if (!hasText && files <= 0)
        return 0;

    std::string boundary;
    if (files > 0) {
        struct tm utc {};
        gmtime_r(&now, &utc);
        boundary = Printf("------HALVERN%4d%2d%2d%2d%2d%2d%10d", utc.tm_year + 1900, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, clock.TickMs());
        std::replace(boundary.begin(), boundary.end(), ' ', '0');
        if (!AddHeader(hasText ? "Content-Type: multipart/mixed;\r\n"
                               : "Content-Type: multipart/related;\r\n") ||
            !AddHeader(Printf(" boundary=\"%s\"\r\n", boundary.c_str()).c_str()) ||
            !AddBody("\r\nThis is a multi-part message in MIME format."))
            return 0;
    }

    if (hasText) {
        std::string part;
        if (files > 0)
            part = Printf("\r\n--%s\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                          "Content-Transfer-Encoding: 7bit\r\n\r\n",
                          boundary.c_str());
        else
            part = "\r\n";
        AppendTransparent(part, text, std::strlen(text));
        if (part.size() < 2 || part.compare(part.size() - 2, 2, "\r\n") != 0)
            part += "\r\n";
        if (!AddText(part.data(), part.size()))
            return 0;
    }

    for (int i = 0; i < files; ++i) {
        char* folder = nullptr;
        char* fileName = nullptr;
        if (!GetFile(folder, fileName, i) || !AddFile(folder, fileName, boundary.c_str()))
            return 0;
    }
    // The line end before a delimiter belongs to the delimiter: a 7bit file
    // without a final line end keeps its last line.
    if (files > 0 && !AddBody(Printf("\r\n--%s--\r\n", boundary.c_str()).c_str()))
        return 0;
    return 1;
}

int CSMTPMsg::AddFile(const char* folder, const char* fileName, const char* boundary) {
    if (!fileName || !*fileName)
        return 0;
    std::string path = folder ? folder : "";
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += fileName;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};

    const SContentType& type = TypeOf(fileName);
    bool base64 = type.base64;
    std::vector<unsigned char> whole; // 7bit files: checked before they go
    std::vector<unsigned char> block(kReadBlock);
    if (!base64) {
        size_t n;
        while ((n = std::fread(block.data(), 1, block.size(), file)) > 0)
            whole.insert(whole.end(), block.begin(), block.begin() + static_cast<long>(n));
        if (std::ferror(file))
            return 0;
        base64 = !Is7Bit(whole);
    }

    const bool html = std::strcmp(type.type, "text/html") == 0;
    const std::string name = Quoted(fileName);
    std::string head = Printf("\r\n--%s\r\n", boundary);
    if (html)
        head += Printf("Content-Type: %s\r\n", type.type);
    else
        head += Printf("Content-Type: %s; name=\"%s\"\r\nContent-ID: <%s>\r\n", type.type,
                       name.c_str(), OneLine(fileName).c_str());
    head +=
        base64 ? "Content-Transfer-Encoding: base64\r\n" : "Content-Transfer-Encoding: 7bit\r\n";
    if (!html)
        head += Printf("Content-Disposition: inline; filename=\"%s\"\r\n", name.c_str());
    head += "\r\n";
    if (!AddText(head.data(), head.size()))
        return 0;

    if (!base64) {
        std::string data;
        AppendTransparent(data, reinterpret_cast<const char*>(whole.data()), whole.size());
        return AddText(data.data(), data.size());
    }

    // Room for the whole encoded file at once: one allocation, not a chain
    // of growing copies. Each block is encoded straight into the body.
    struct stat st {};
    if (fstat(fileno(file), &st) == 0 && st.st_size > 0)
        Grow(m_pBody, m_nBodyCapacity, m_nBodyLength,
             EncodedLinesSize(static_cast<size_t>(st.st_size)) + 256);
    auto encode = [&](const unsigned char* p, size_t n) {
        const size_t size = EncodedLinesSize(n);
        if (!Grow(m_pBody, m_nBodyCapacity, m_nBodyLength, size + 1))
            return false;
        m_nBodyLength += static_cast<unsigned long>(EncodeLines(p, n, m_pBody + m_nBodyLength));
        return true;
    };
    if (!whole.empty() || !type.base64)
        return encode(whole.data(), whole.size()) ? 1 : 0;
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), file)) > 0)
        if (!encode(block.data(), n))
            return 0;
    return std::ferror(file) ? 0 : 1;
}
