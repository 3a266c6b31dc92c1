/*
 * Keeps a picture in one byte vector and loads, converts, copies, rescales and draws it. Loaders
 * decode into a separate object first and touch the bitmap only once the result is accepted,
 * always as 24-bit RGB. Formats meet in PixelToRGB() and NearestPaletteIndex(); the conversion
 * loops put a table of 256 values, or the memory of the last colour, in front of them to save
 * lookups. Drawing goes through ToZoomedImage(), which makes a wxImage. Width, height, bytes per
 * pixel, type and buffer describe one another and must change together. The image handlers and the
 * screen depth override are shared by the whole process.
 */
#include "bitmark/dib.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/gdicmn.h>
#include <wx/dc.h>
#include <wx/image.h>
#include <wx/imagbmp.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "packed.h"
#include "platform/module.h"

namespace bitmark {

namespace {

// Image handlers for file loads; wxWidgets keeps them process-wide.
void EnsureImageHandlers() {
    // The handler list is global, so call_once keeps two threads that load their first picture
    // together from both adding to it.
    static std::once_flag once;
    std::call_once(once, [] {
        // BMP is a standard handler that only a running application adds.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_BMP))
            wxImage::AddHandler(new wxBMPHandler);
        // PNG stands for the rest of the set: if its handler is missing, the full set is added.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxInitAllImageHandlers();
    });
}

// Largest file accepted by Load(FILE*): far above any picture a map holds.
constexpr size_t kMaxFileBytes = 256u * 1024 * 1024;

} // namespace

// ---------------------------------------------------------------- palettes

int PaletteTypeOf(CDIBType type) {
    // The answer matters for 8-bit types only; 24-bit pixels do not go through a palette, although
    // they get a 1 here too.
    return type == DIB_GRAY8 ? 0 : 1;
}

namespace {

// The colour palette (a 6x6x6 cube, then 40 greys), worked out at compile
// time: every pixel of an 8-bit picture drawn or converted looks it up.
constexpr std::array<COLORREF, 256> MakeColourPalette() {
    std::array<COLORREF, 256> entry{};
    for (int index = 0; index < 256; ++index) {
        if (index < 216) {
            // The six steps of a channel are 51 apart, from 0 to 255. Index 100 splits into 2, 4
            // and 4, which gives the colour (102, 204, 204).
            const int r = index / 36 * 51, g = (index / 6) % 6 * 51, b = index % 6 * 51;
            entry[index] = RGB(r, g, b);
        } else {
            // Spreads 40 levels over the full range: index 216 is 0, 217 is 6 and 255 is 255.
            // Black and white therefore exist twice, here and as cube entries 0 and 215.
            const int level = (index - 216) * 255 / 39;
            entry[index] = RGB(level, level, level);
        }
    }
    return entry;
}
constexpr std::array<COLORREF, 256> kColourPalette = MakeColourPalette();

} // namespace

COLORREF PaletteColor(int palType, BYTE index) {
    if (palType == 0)
        return RGB(index, index, index);
    return kColourPalette[index];
}

BYTE NearestPaletteIndex(int palType, BYTE r, BYTE g, BYTE b) {
    // The weights add up to 1000 and the 500 rounds to nearest, so white stays 255.
    if (palType == 0)
        return static_cast<BYTE>((r * 299 + g * 587 + b * 114 + 500) / 1000);
    // Adding 25 rounds to the nearest of the six steps: 76 becomes step 1 (51) and 77 becomes step
    // 2 (102).
    int r6 = (r + 25) / 51, g6 = (g + 25) / 51, b6 = (b + 25) / 51;
    int cube = 36 * r6 + 6 * g6 + b6;
    auto dist = [&](COLORREF c) {
        int dr = GetRValue(c) - r, dg = GetGValue(c) - g, db = GetBValue(c) - b;
        return dr * dr + dg * dg + db * db;
    };
    // The second candidate is the grey of the same brightness. For (128, 128, 128) the cube offers
    // 153 per channel, while the grey ramp offers index 236 with level 130, which is much closer
    // and wins.
    int grey = (r * 299 + g * 587 + b * 114 + 500) / 1000;
    int gi = 216 + (grey * 39 + 127) / 255;
    if (gi > 255)
        gi = 255;
    // The comparison is strict, so a tie goes to the cube. That makes black index 0 rather than
    // 216 and white index 215 rather than 255; code that looks for white by index depends on this.
    return static_cast<BYTE>(dist(PaletteColor(1, static_cast<BYTE>(gi))) <
                                     dist(PaletteColor(1, static_cast<BYTE>(cube)))
                                 ? gi
                                 : cube);
}

CDIBPal::CDIBPal() = default;

// Stored as given, so GetPalType() returns the caller's number even where GetEntry() treats it as
// 1.
int CDIBPal::SetPalType(int palType) {
    m_palType = palType;
    return GetEntryCount();
}

COLORREF CDIBPal::GetEntry(int index) const {
    if (index < 0 || index > 255)
        return 0;
    return PaletteColor(m_palType == 0 ? 0 : 1, static_cast<BYTE>(index));
}

// ---------------------------------------------------------------- CDIB

CDIB::CDIB() = default;
CDIB::~CDIB() = default;

// A 0 also means that the type cannot hold pixels; Allocate() and SetDIBType() reject types by it.
int CDIB::GetBitCount(CDIBType type) {
    switch (type) {
    case DIB_GRAY8:
    case DIB_PAL8:
    case DIB_SCREEN8:
    case DIB_PAL8B:
        return 8;
    case DIB_RGB24:
        return 24;
    default:
        return 0;
    }
}

// Sets the geometry and a zeroed buffer, but not m_state, which is left to the caller. The
// arguments are checked before a field changes, so a refusal leaves the bitmap as it was.
bool CDIB::Allocate(int width, int height, CDIBType type) {
    int bits = GetBitCount(type);
    if (bits == 0 || width < 1 || height < 1 || width > DIB_MAX_SIDE || height > DIB_MAX_SIDE)
        return false;
    m_width = width;
    m_height = height;
    m_bpp = bits / 8;
    m_type = type;
    // The cast makes the whole product size_t: the largest 24-bit picture takes 32768 * 32768 * 3
    // = 3221225472 bytes, too many for an int.
    m_bits.assign(static_cast<size_t>(width) * height * m_bpp, 0);
    return true;
}

// The value set with SetTransVal() is kept and still applies to the next picture put into this
// object.
void CDIB::Destroy() {
    m_bits.clear();
    // clear() alone keeps the capacity; this asks for the memory to be given back.
    m_bits.shrink_to_fit();
    m_width = m_height = m_bpp = 0;
    m_type = DIB_NONE;
    m_state = DIB_STATE_EMPTY;
}

bool CDIB::Create(int width, int height, CDIBType type) {
    if (type == DIB_NONE)
        type = DIB_RGB24;
    if (!Allocate(width, height, type)) {
        // Unlike a failed Load, a failed Create drops the previous picture.
        Destroy();
        return false;
    }
    m_state = DIB_STATE_CREATED;
    // Allocate() leaves zeros, which are black in each type, so the white has to be painted.
    Cleanup(GetRectOfBits());
    return true;
}

bool CDIB::Create(const CDIB& source) {
    // Copying a bitmap onto itself changes nothing, not even its state, and succeeds if there is a
    // picture.
    if (&source == this)
        return !IsEmpty();
    if (source.IsEmpty()) {
        Destroy();
        return false;
    }
    m_width = source.m_width;
    m_height = source.m_height;
    m_bpp = source.m_bpp;
    m_type = source.m_type;
    m_bits = source.m_bits;
    // Pixels and type are taken over, but the transparent value of the source is not; a caller
    // that needs it must set it.
    m_state = DIB_STATE_COPIED;
    return true;
}

bool CDIB::Create(const wxImage& image) {
    if (!image.IsOk() || !Allocate(image.GetWidth(), image.GetHeight(), DIB_RGB24)) {
        Destroy();
        return false;
    }
    // wxImage keeps red, green and blue bytes top-down without row padding, the same layout as
    // type 2, so one copy is enough. A mask or alpha channel is not carried over.
    std::memcpy(m_bits.data(), image.GetData(), m_bits.size());
    m_state = DIB_STATE_CREATED;
    return true;
}

void CDIB::PixelToRGB(const BYTE* p, BYTE rgb[3]) const {
    if (m_bpp == 3) {
        rgb[0] = p[0];
        rgb[1] = p[1];
        rgb[2] = p[2];
    } else {
        COLORREF c = PaletteColor(PaletteTypeOf(m_type), p[0]);
        rgb[0] = GetRValue(c);
        rgb[1] = GetGValue(c);
        rgb[2] = GetBValue(c);
    }
}

int CDIB::SetDIBType(CDIBType type) {
    if (IsEmpty() || GetBitCount(type) == 0)
        return 0;
    // Types 1, 3 and 4 share a palette but still go through the conversion below. That keeps the
    // colours, though not always the index: white stored as 255 comes out as 215.
    if (type == m_type)
        return 1;
    int newBpp = GetBitCount(type) / 8;
    int pal = PaletteTypeOf(type);
    std::vector<BYTE> bits(static_cast<size_t>(m_width) * m_height * newBpp);
    size_t n = static_cast<size_t>(m_width) * m_height;
    if (m_bpp == 1) {
        // Through a table of the 256 possible values.
        BYTE map[256][3];
        // A 24-bit target uses the three bytes of an entry; for an 8-bit target the first byte is
        // overwritten with the new index.
        for (int i = 0; i < 256; ++i) {
            BYTE v = static_cast<BYTE>(i);
            PixelToRGB(&v, map[i]);
            if (newBpp == 1)
                map[i][0] = NearestPaletteIndex(pal, map[i][0], map[i][1], map[i][2]);
        }
        for (size_t i = 0; i < n; ++i) {
            const BYTE* m = map[m_bits[i]];
            if (newBpp == 1)
                bits[i] = m[0];
            else
                std::memcpy(&bits[i * 3], m, 3);
        }
    } else {
        // Pictures are mostly runs of one colour: a pixel like the one
        // before takes its index again.
        BYTE last[3] = {0, 0, 0};
        // Must match the black in last, or a picture that begins with black would get a wrong
        // index. The target is 8-bit here, because type 2 is the only 24-bit type and equal types
        // returned above.
        BYTE index = n > 0 ? NearestPaletteIndex(pal, 0, 0, 0) : 0;
        for (size_t i = 0; i < n; ++i) {
            const BYTE* p = &m_bits[i * 3];
            if (p[0] != last[0] || p[1] != last[1] || p[2] != last[2]) {
                std::memcpy(last, p, 3);
                index = NearestPaletteIndex(pal, p[0], p[1], p[2]);
            }
            bits[i] = index;
        }
    }
    // The new pixels replace the old ones only when complete, together with the two fields that
    // describe them.
    m_bits.swap(bits);
    m_bpp = newBpp;
    m_type = type;
    return 1;
}

bool CDIB::SetSize(CSize size) {
    if (IsEmpty() || size.cx < 1 || size.cy < 1 || size.cx > DIB_MAX_SIDE || size.cy > DIB_MAX_SIDE)
        return false;
    if (size.cx == m_width && size.cy == m_height)
        return true;
    std::vector<BYTE> bits(static_cast<size_t>(size.cx) * size.cy * m_bpp);
    for (int y = 0; y < size.cy; ++y) {
        // Rounding down keeps the source row below m_height. Going from 4 rows to 2 takes rows 0
        // and 2; going from 2 to 4 takes 0, 0, 1, 1. Columns work the same way.
        int sy = static_cast<int>(static_cast<int64_t>(y) * m_height / size.cy);
        for (int x = 0; x < size.cx; ++x) {
            int sx = static_cast<int>(static_cast<int64_t>(x) * m_width / size.cx);
            std::memcpy(&bits[(static_cast<size_t>(y) * size.cx + x) * m_bpp],
                        &m_bits[(static_cast<size_t>(sy) * m_width + sx) * m_bpp], m_bpp);
        }
    }
    m_bits.swap(bits);
    m_width = size.cx;
    m_height = size.cy;
    return true;
}

int CDIB::LoadImage(const wxImage& image) {
    int w = image.IsOk() ? image.GetWidth() : 0, h = image.IsOk() ? image.GetHeight() : 0;
    // Checked before Allocate() so that an unusable image leaves the present picture alone; the
    // call below then has no reason to refuse.
    if (w < 1 || h < 1 || w > DIB_MAX_SIDE || h > DIB_MAX_SIDE)
        return 0;
    Allocate(w, h, DIB_RGB24);
    std::memcpy(m_bits.data(), image.GetData(), m_bits.size());
    m_state = DIB_STATE_LOADED;
    return 1;
}

int CDIB::Load(const char* fileName) {
    if (!fileName || !*fileName)
        return 0;
    EnsureImageHandlers();
    wxLogNull quiet; // a failed load is answered with 0, not a message box
    wxImage image;
    if (!image.LoadFile(wxString::FromUTF8(fileName)))
        return 0;
    return LoadImage(image);
}

int CDIB::Load(std::FILE* file) {
    if (!file)
        return 0;
    std::vector<BYTE> data;
    BYTE chunk[65536];
    size_t got;
    // Starts at the current position of the file. The file stays open and remains the caller's to
    // close.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        // Tested before the chunk is added, so the buffer does not grow past the limit.
        if (data.size() + got > kMaxFileBytes)
            return 0;
        data.insert(data.end(), chunk, chunk + got);
    }
    // fread() returns 0 both at the end and on an error; only ferror() tells a complete file from
    // one cut short.
    if (std::ferror(file) || data.empty())
        return 0;
    EnsureImageHandlers();
    wxLogNull quiet;
    // The stream reads straight from data without copying it, so data has to outlive the stream.
    wxMemoryInputStream stream(data.data(), data.size());
    wxImage image;
    if (!image.LoadFile(stream))
        return 0;
    return LoadImage(image);
}

int CDIB::Load(const BYTE* packedDib, size_t length) {
    detail::DecodedDIB decoded;
    // Decodes into a local structure, so rejected bytes do not disturb the present picture.
    if (!detail::DecodePackedDIB(packedDib, length, &decoded))
        return 0;
    Allocate(decoded.width, decoded.height, DIB_RGB24);
    // The decoder's buffer takes the place of the one just allocated, so it must hold width *
    // height * 3 bytes in this class's row order.
    m_bits = std::move(decoded.rgb);
    m_state = DIB_STATE_LOADED;
    return 1;
}

int CDIB::Load(HINSTANCE module, UINT id) {
    plat::HRSRC res = plat::FindResource(module, id, plat::RT_BITMAP);
    if (!res)
        return 0;
    const BYTE* data =
        static_cast<const BYTE*>(plat::LockResource(plat::LoadResource(module, res)));
    // The locked pointer carries no length; the size is needed so that the packed DIB can be
    // checked against it.
    DWORD length = plat::SizeofResource(module, res);
    if (!data || !length)
        return 0;
    return Load(data, length);
}

// Null outside the bitmap. The pointer addresses the buffer itself and goes stale when a Create,
// Load, SetDIBType, SetSize or Destroy replaces that buffer. The loops below use it without a null
// test because they cut their ranges first.
BYTE* CDIB::GetPixelAddress(int x, int y) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return nullptr;
    return &m_bits[(static_cast<size_t>(y) * m_width + x) * m_bpp];
}

const BYTE* CDIB::GetPixelAddress(int x, int y) const {
    return const_cast<CDIB*>(this)->GetPixelAddress(x, y);
}

// The 0 for a position outside looks the same as a black pixel, so a caller that must tell them
// apart has to check the range.
COLORREF CDIB::GetPixelColor(int x, int y) const {
    const BYTE* p = GetPixelAddress(x, y);
    if (!p)
        return 0;
    BYTE rgb[3];
    PixelToRGB(p, rgb);
    return RGB(rgb[0], rgb[1], rgb[2]);
}

// For 24-bit bitmaps this is the COLORREF itself; CopyBits splits it into bytes before comparing
// it with pixels.
DWORD CDIB::ColorToPixel(COLORREF colour) const {
    if (m_bpp == 1)
        return NearestPaletteIndex(PaletteTypeOf(m_type), GetRValue(colour), GetGValue(colour),
                                   GetBValue(colour));
    return colour;
}

bool CDIB::Cleanup(const CRect& area) {
    if (IsEmpty())
        return false;
    CRect r;
    // An area wholly outside leaves nothing to paint, which counts as success.
    if (!r.IntersectRect(area, GetRectOfBits()))
        return true;
    // One repeated byte is enough for memset() because white has three equal channels; in the
    // colour palette it is index 215.
    BYTE white = m_bpp == 1 ? NearestPaletteIndex(PaletteTypeOf(m_type), 255, 255, 255) : 255;
    for (int y = r.top; y < r.bottom; ++y)
        std::memset(GetPixelAddress(r.left, y), white, static_cast<size_t>(r.Width()) * m_bpp);
    return true;
}

bool CDIB::CopyBits(CDIB* target, int xDst, int yDst, int cx, int cy, int xSrc, int ySrc,
                    DWORD transVal) const {
    if (!target || IsEmpty() || target->IsEmpty() || cx <= 0 || cy <= 0)
        return false;
    // Cut the source rectangle to this bitmap, then the destination to the target.
    auto clip = [&](int& src, int& dst, int& len, int srcMax, int dstMax) {
        // Cutting one side moves the other along, so pixels stay paired. With source 1,
        // destination -3 and length 10, the second step gives source 4, destination 0 and length
        // 7. The final minimum may be negative, which the check after both calls treats as nothing
        // to copy.
        if (src < 0) {
            dst -= src;
            len += src;
            src = 0;
        }
        if (dst < 0) {
            src -= dst;
            len += dst;
            dst = 0;
        }
        len = std::min({len, srcMax - src, dstMax - dst});
    };
    clip(xSrc, xDst, cx, m_width, target->m_width);
    clip(ySrc, yDst, cy, m_height, target->m_height);
    if (cx <= 0 || cy <= 0)
        return true;

    // TRANS_NONE has a high byte of 0xFF and is not TRANS_KEY, so it copies every pixel, as does
    // any other value with a nonzero high byte that is not TRANS_KEY.
    bool keyed = transVal == TRANS_KEY || (transVal >> 24) == 0;
    BYTE keyBytes[3];
    // Taken from position (0, 0) of the whole bitmap, not from the corner of the part being
    // copied.
    std::memcpy(keyBytes, m_bits.data(), m_bpp); // the top-left pixel
    if (transVal != TRANS_KEY && keyed) {
        // In an 8-bit bitmap the colour becomes its nearest index, so close colours match too:
        // with key (250, 0, 0) the pixels of index 180, pure red, are left out.
        DWORD v = ColorToPixel(transVal);
        if (m_bpp == 1)
            keyBytes[0] = static_cast<BYTE>(v);
        else
            keyBytes[0] = GetRValue(v), keyBytes[1] = GetGValue(v), keyBytes[2] = GetBValue(v);
    }
    const BYTE* key = keyBytes;
    int sb = m_bpp, db = target->m_bpp;
    // Types 1, 3 and 4 can exchange bytes directly because they share a palette. Grey and colour
    // indexes cannot: the same byte means different colours.
    bool samePixels =
        sb == db && (sb == 3 || PaletteTypeOf(m_type) == PaletteTypeOf(target->m_type));
    if (samePixels && !keyed) {
        for (int y = 0; y < cy; ++y)
            std::memcpy(target->GetPixelAddress(xDst, yDst + y), GetPixelAddress(xSrc, ySrc + y),
                        static_cast<size_t>(cx) * sb);
        return true;
    }
    if (samePixels) {
        for (int y = 0; y < cy; ++y) {
            const BYTE* s = GetPixelAddress(xSrc, ySrc + y);
            BYTE* d = target->GetPixelAddress(xDst, yDst + y);
            if (sb == 3) {
                for (int x = 0; x < cx; ++x, s += 3, d += 3)
                    if (s[0] != key[0] || s[1] != key[1] || s[2] != key[2]) {
                        d[0] = s[0];
                        d[1] = s[1];
                        d[2] = s[2];
                    }
            } else {
                for (int x = 0; x < cx; ++x)
                    if (s[x] != key[0])
                        d[x] = s[x];
            }
        }
        return true;
    }
    // Different pixel formats: through RGB.
    int dstPal = PaletteTypeOf(target->m_type);
    BYTE map[256][3];
    if (sb == 1)
        for (int i = 0; i < 256; ++i) {
            BYTE v = static_cast<BYTE>(i);
            PixelToRGB(&v, map[i]);
            if (db == 1)
                map[i][0] = NearestPaletteIndex(dstPal, map[i][0], map[i][1], map[i][2]);
        }
    // RGB into 8 bits: a pixel like the one before takes its index again.
    BYTE last[3] = {0, 0, 0};
    // Belongs to the black in last. A 24-bit source implies an 8-bit target here, since equal
    // formats have returned already.
    BYTE lastIndex = sb == 3 ? NearestPaletteIndex(dstPal, 0, 0, 0) : 0;
    for (int y = 0; y < cy; ++y) {
        const BYTE* s = GetPixelAddress(xSrc, ySrc + y);
        BYTE* d = target->GetPixelAddress(xDst, yDst + y);
        for (int x = 0; x < cx; ++x, s += sb, d += db) {
            // Compares source bytes before conversion, so a colour that merely lands on the same
            // target index as the key is still copied.
            if (keyed && std::memcmp(s, key, sb) == 0)
                continue;
            if (sb == 1) {
                // Copies one index byte or three colour bytes, whichever the table was filled
                // with.
                std::memcpy(d, map[s[0]], db);
            } else {
                if (s[0] != last[0] || s[1] != last[1] || s[2] != last[2]) {
                    std::memcpy(last, s, 3);
                    lastIndex = NearestPaletteIndex(dstPal, s[0], s[1], s[2]);
                }
                d[0] = lastIndex;
            }
        }
    }
    return true;
}

bool CDIB::CopySelectedBits(int x, int y, int cx, int cy, COLORREF colour, int mode) {
    if (IsEmpty() || mode != 2)
        return false;
    CRect r;
    if (!r.IntersectRect(CRect(x, y, x + cx, y + cy), GetRectOfBits()))
        return true;
    BYTE key[3] = {0, 0, 0};
    std::memcpy(key, m_bits.data(), m_bpp);
    // Only TRANS_KEY protects pixels here; a colour set as transparent value does not.
    bool keyed = m_transVal == TRANS_KEY;
    int pal = PaletteTypeOf(m_type);
    int cr = GetRValue(colour), cg = GetGValue(colour), cb = GetBValue(colour);
    for (int yy = r.top; yy < r.bottom; ++yy) {
        BYTE* p = GetPixelAddress(r.left, yy);
        for (int xx = r.left; xx < r.right; ++xx, p += m_bpp) {
            if (keyed && std::memcmp(p, key, m_bpp) == 0)
                continue;
            BYTE rgb[3];
            PixelToRGB(p, rgb);
            // The halves are cut down: green (0, 255, 0) over white gives (127, 255, 127). The
            // result is written back, so a second call tints further.
            rgb[0] = static_cast<BYTE>((rgb[0] + cr) / 2);
            rgb[1] = static_cast<BYTE>((rgb[1] + cg) / 2);
            rgb[2] = static_cast<BYTE>((rgb[2] + cb) / 2);
            if (m_bpp == 3)
                std::memcpy(p, rgb, 3);
            else
                p[0] = NearestPaletteIndex(pal, rgb[0], rgb[1], rgb[2]);
        }
    }
    return true;
}

wxImage CDIB::ToImage(const CRect* area) const {
    CRect r = GetRectOfBits();
    // An area that misses the bitmap gives an invalid image, which callers detect with IsOk().
    if (area && !r.IntersectRect(*area, GetRectOfBits()))
        return wxImage();
    if (r.IsRectEmpty())
        return wxImage();
    return ToZoomedImage(r.left, r.top, r.Width(), r.Height(), 1.0);
}

wxImage CDIB::ToZoomedImage(int xSrc, int yTop, int cxSrc, int cySrc, double zoom) const {
    // Written as a negation so that a NaN zoom is refused as well.
    if (IsEmpty() || cxSrc <= 0 || cySrc <= 0 || !(zoom > 0))
        return wxImage();
    // The size is worked out and limited as a double, before the conversion to int could overflow.
    // Five columns at zoom 0.5 give two.
    double w = std::floor(cxSrc * zoom), h = std::floor(cySrc * zoom);
    if (w < 1 || h < 1 || w > DIB_MAX_SIDE * 4.0 || h > DIB_MAX_SIDE * 4.0)
        return wxImage();
    int dw = static_cast<int>(w), dh = static_cast<int>(h);
    // The false skips clearing the pixels, so the loop below has to fill each row completely.
    wxImage image(dw, dh, false);
    BYTE* out = image.GetData();
    // Source column for every destination column; -1 outside the bitmap (white).
    std::vector<int> cols(dw);
    for (int i = 0; i < dw; ++i) {
        // At zoom 2 the columns run 0, 0, 1, 1; at zoom 0.5 they run 0, 2, 4.
        int sx = xSrc + static_cast<int>(std::floor(i / zoom));
        cols[i] = (sx >= 0 && sx < m_width) ? sx : -1;
    }
    // The colours of an 8-bit picture's 256 values, looked up once.
    BYTE rgbOf[256][3];
    if (m_bpp == 1)
        for (int v = 0; v < 256; ++v) {
            const BYTE b = static_cast<BYTE>(v);
            PixelToRGB(&b, rgbOf[v]);
        }
    int lastRow = -2;
    for (int j = 0; j < dh; ++j) {
        BYTE* d = out + static_cast<size_t>(j) * dw * 3;
        int sy = yTop + static_cast<int>(std::floor(j / zoom));
        if (sy == lastRow) {
            std::memcpy(d, d - static_cast<size_t>(dw) * 3, static_cast<size_t>(dw) * 3);
            continue;
        }
        lastRow = sy;
        if (sy < 0 || sy >= m_height) {
            std::memset(d, 255, static_cast<size_t>(dw) * 3);
            continue;
        }
        // An unscaled 24-bit row that lies wholly inside the bitmap already has the output layout
        // and can be copied in one piece.
        if (zoom == 1.0 && m_bpp == 3 && xSrc >= 0 && xSrc + dw <= m_width) {
            std::memcpy(d, GetPixelAddress(xSrc, sy), static_cast<size_t>(dw) * 3);
            continue;
        }
        const BYTE* row = &m_bits[static_cast<size_t>(sy) * m_width * m_bpp];
        for (int i = 0; i < dw; ++i, d += 3) {
            if (cols[i] < 0) {
                d[0] = d[1] = d[2] = 255;
            } else if (m_bpp == 1) {
                std::memcpy(d, rgbOf[row[cols[i]]], 3);
            } else {
                PixelToRGB(row + static_cast<size_t>(cols[i]) * m_bpp, d);
            }
        }
    }
    return image;
}

bool CDIB::Draw(wxDC* dc, int xSrc, int ySrc, int xDst, int yDst, int cxSrc, int cySrc,
                double zoom) const {
    if (!dc || IsEmpty())
        return false;
    // Turns the count from the bottom into a top row: in a bitmap 100 high, ySrc 10 and cySrc 30
    // start at row 60 and leave the 10 lowest rows out.
    int yTop = m_height - ySrc - cySrc;
    wxImage image = ToZoomedImage(xSrc, yTop, cxSrc, cySrc, zoom);
    if (!image.IsOk())
        return false;
    // The last argument turns masking off, and the transparent value is not consulted, so the
    // picture is drawn as a full rectangle.
    dc->DrawBitmap(wxBitmap(image), xDst, yDst, false);
    return true;
}

bool CDIB::Draw(wxDC* dc, int x, int y) const {
    if (!dc || IsEmpty())
        return false;
    dc->DrawBitmap(wxBitmap(ToImage()), x, y, false);
    return true;
}

// ---------------------------------------------------------------- helpers

void ZoomRect(plat::RECT* rect, float zoom) {
    if (!rect)
        return;
    // At zoom 0.5 the edges 1 and 3 become 0 and 2: 0.5 goes down and 1.5 goes up.
    auto scale = [zoom](LONG v, bool up) {
        double s = static_cast<double>(v) * zoom;
        s = up ? std::ceil(s) : std::floor(s);
        // Converting a double that does not fit the integer type is undefined in C++, so the value
        // is held to the 32-bit limits first.
        if (s > 2147483647.0)
            s = 2147483647.0;
        if (s < -2147483648.0)
            s = -2147483648.0;
        return static_cast<LONG>(s);
    };
    rect->left = scale(rect->left, false);
    rect->top = scale(rect->top, false);
    rect->right = scale(rect->right, true);
    rect->bottom = scale(rect->bottom, true);
}

bool DIBToBitmap(const BYTE* packedDib, size_t length, wxBitmap* out) {
    if (!out)
        return false;
    // Decoding goes through a temporary bitmap, so out is not assigned when the bytes are
    // rejected.
    CDIB dib;
    if (!dib.Load(packedDib, length))
        return false;
    *out = wxBitmap(dib.ToImage());
    return out->IsOk();
}

namespace {
// Atomic, so that one thread can set it while another reads it; 0 means no override.
std::atomic<int> g_screenBitsOverride{0};
} // namespace

int GetScreenBitsPixel() {
    int o = g_screenBitsOverride.load();
    if (o > 0)
        return o;
    // Without a running GUI there is no display to ask; pictures are then
    // made for a true-colour screen.
    if (wxTheApp && wxTheApp->IsGUI() && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")))
        return wxDisplayDepth();
    return 24;
}

void SetScreenBitsPixelOverride(int bits) {
    // Negative values are stored as 0 and so remove the override too.
    g_screenBitsOverride.store(bits > 0 ? bits : 0);
}

} // namespace bitmark
