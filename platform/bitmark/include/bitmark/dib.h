#pragma once
// Device-independent bitmaps for the drawing code: an owned pixel buffer of a
// given type, loaded from packed DIB bytes, image files or bitmap resources,
// converted between types, copied with a colour key and drawn with a zoom.
//
// Bitmap types (CDIBType):
//   0  8 bits per pixel, 256 grey levels (palette type 0)
//   1  8 bits per pixel, colour palette (palette type 1)
//   2  24 bits per pixel, RGB
//   3  8 bits per pixel, colour palette; the type for displays of 256 colours
//   4  8 bits per pixel, colour palette
//   5  none (no bitmap)
// The colour palette is a 6 x 6 x 6 colour cube (index 36r + 6g + b) followed
// by 40 grey levels; index 0 is black in both palettes.
//
// Pixels are kept top-down, one byte (palette index) or three bytes (red,
// green, blue) per pixel, rows without padding.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "bitmark/geometry.h"
#include "platform/export.h"
#include "platform/types.h"

class wxDC;
class wxImage;
class wxBitmap;

namespace bitmark {

using plat::HINSTANCE;

using CDIBType = int;
inline constexpr CDIBType DIB_GRAY8 = 0;
inline constexpr CDIBType DIB_PAL8 = 1;
inline constexpr CDIBType DIB_RGB24 = 2;
inline constexpr CDIBType DIB_SCREEN8 = 3;
inline constexpr CDIBType DIB_PAL8B = 4;
inline constexpr CDIBType DIB_NONE = 5;

// Transparent values of CopyBits and of the sprite hit test.
inline constexpr DWORD TRANS_NONE = 0xFFFFFFFF; // every pixel is copied
inline constexpr DWORD TRANS_KEY = 0xFF000000;  // the top-left pixel's value is left out
// A COLORREF (high byte 0) as transparent value leaves out that colour.

// How a bitmap's pixels came to be (GetState).
inline constexpr int DIB_STATE_EMPTY = 0;
inline constexpr int DIB_STATE_CREATED = 1; // made in memory (Create, drawn pictures)
inline constexpr int DIB_STATE_COPIED = 2;  // copied from another bitmap
inline constexpr int DIB_STATE_LOADED = 3;  // loaded from a file, memory block or resource

// Largest accepted width or height; keeps buffer sizes well inside int range.
inline constexpr int DIB_MAX_SIDE = 32768;

class HV_EXPORT CDIB {
public:
    CDIB();
    virtual ~CDIB();
    CDIB(const CDIB&) = delete;
    CDIB& operator=(const CDIB&) = delete;

    // An empty (white) bitmap of that size and type; type 5 (none) gives the
    // default type 2. False for a size below 1 or above DIB_MAX_SIDE, or an
    // unknown type.
    bool Create(int width, int height, CDIBType type);
    // A copy of another bitmap's pixels and type.
    bool Create(const CDIB& source);
    // The pixels of an image (what a drawing context produced), as type 2.
    bool Create(const wxImage& image);
    // Kept for the callers' sequence after every creation; the palettes of
    // this library are fixed per type, so there is nothing to prepare.
    void SetDummyColorBuffer() {}
    void Destroy();

    CDIBType GetDIBType() const { return m_type; }
    static int GetBitCount(CDIBType type);
    // Converts the pixels in place; 1 on success, 0 for an unknown type or
    // an empty bitmap.
    int SetDIBType(CDIBType type);
    int GetState() const { return m_state; }
    bool IsEmpty() const { return m_bits.empty(); }

    virtual int GetWidth() const { return m_width; }
    virtual int GetHeight() const { return m_height; }
    virtual CRect GetRect() const { return CRect(0, 0, m_width, m_height); }
    CSize GetSize() const { return CSize(m_width, m_height); }
    // Rescales the picture to that size (nearest pixel, so colour keys stay
    // exact); false for an empty bitmap or an invalid size.
    virtual bool SetSize(CSize size);

    // Each Load answers 1 on success and 0 on failure; a failure leaves the
    // bitmap as it was.
    virtual int Load(const char* fileName);
    // Reads the rest of an open file.
    virtual int Load(std::FILE* file);
    // A packed DIB (BITMAPINFOHEADER, colour table, pixel rows), checked
    // against its length before use.
    virtual int Load(const BYTE* packedDib, size_t length);
    // A bitmap resource of a module (NULL: the program), from the resource
    // table the module registered with the platform layer.
    virtual int Load(HINSTANCE module, UINT id);

    BYTE* GetPixelAddress(int x, int y);
    const BYTE* GetPixelAddress(int x, int y) const;
    int GetBytesPerPixel() const { return m_bpp; }
    // The colour of a pixel (through the palette for 8-bit types); 0 outside.
    COLORREF GetPixelColor(int x, int y) const;
    // The value a pixel would get for that colour in this bitmap's type.
    DWORD ColorToPixel(COLORREF colour) const;

    void SetTransVal(DWORD value) { m_transVal = value; }
    DWORD GetTransVal() const { return m_transVal; }

    // Paints the area white.
    bool Cleanup(const CRect& area);
    bool Cleanup(const CRect* area) { return area ? Cleanup(*area) : Cleanup(GetRectOfBits()); }
    // Copies (cx, cy) pixels from (xSrc, ySrc) of this bitmap to (xDst, yDst)
    // of the target, converting between types; with TRANS_KEY the pixels
    // equal to this bitmap's top-left pixel are left out, with a COLORREF the
    // pixels of that colour. Both rectangles are cut to their bitmaps.
    bool CopyBits(CDIB* target, int xDst, int yDst, int cx, int cy, int xSrc, int ySrc,
                  DWORD transVal) const;
    // Tints the area with a colour. Mode 2 mixes every pixel half and half
    // with the colour; pixels equal to the key colour of a keyed bitmap keep
    // their value so the picture stays transparent around its shape.
    bool CopySelectedBits(int x, int y, int cx, int cy, COLORREF colour, int mode);

    // Draws (cxSrc, cySrc) pixels from (xSrc, ySrc), ySrc counted from the
    // bottom row, at (xDst, yDst) stretched by the zoom: destination pixel i
    // shows source pixel xSrc + floor(i / zoom).
    bool Draw(wxDC* dc, int xSrc, int ySrc, int xDst, int yDst, int cxSrc, int cySrc,
              double zoom) const;
    // Draws the whole bitmap at (x, y), unscaled.
    bool Draw(wxDC* dc, int x, int y) const;

    // The area (whole bitmap when NULL) as an RGB image.
    wxImage ToImage(const CRect* area = nullptr) const;
    // Same as ToImage, scaled as Draw scales.
    wxImage ToZoomedImage(int xSrcTop, int yTop, int cxSrc, int cySrc, double zoom) const;

private:
    CRect GetRectOfBits() const { return CRect(0, 0, m_width, m_height); }
    bool Allocate(int width, int height, CDIBType type);
    int LoadImage(const wxImage& image);
    void PixelToRGB(const BYTE* p, BYTE rgb[3]) const;

    int m_width = 0;
    int m_height = 0;
    int m_bpp = 0; // bytes per pixel: 1, 3, or 0 when empty
    CDIBType m_type = DIB_NONE;
    int m_state = DIB_STATE_EMPTY;
    DWORD m_transVal = TRANS_NONE;
    std::vector<BYTE> m_bits;
};

// The palette that goes with the 8-bit types. Displays of this system are
// true colour, so it only says which colours an 8-bit bitmap can hold.
class HV_EXPORT CDIBPal {
public:
    CDIBPal();
    // 0 grey levels; 1 and every other value the colour palette. Answers the
    // number of entries.
    int SetPalType(int palType);
    int GetPalType() const { return m_palType; }
    int GetEntryCount() const { return 256; }
    COLORREF GetEntry(int index) const;

private:
    int m_palType = 1;
};

// The palette type that a bitmap type uses (0 for type 0, 1 otherwise).
HV_EXPORT int PaletteTypeOf(CDIBType type);
// Palette lookups for 8-bit pixel values.
HV_EXPORT COLORREF PaletteColor(int palType, BYTE index);
HV_EXPORT BYTE NearestPaletteIndex(int palType, BYTE r, BYTE g, BYTE b);

// Multiplies the four coordinates by the zoom in place, rounding outwards
// (left and top down, right and bottom up) so a scaled area always covers
// the pixels of the original.
HV_EXPORT void ZoomRect(plat::RECT* rect, float zoom);

// Turns packed DIB bytes into a bitmap for image lists; false when the bytes
// are not a valid packed DIB.
HV_EXPORT bool DIBToBitmap(const BYTE* packedDib, size_t length, wxBitmap* out);

// Bits per pixel of the screen: the display's depth when a GUI runs, 24
// otherwise. Tests set an override (0 removes it) to reach the paths for
// displays of 256 colours.
HV_EXPORT int GetScreenBitsPixel();
HV_EXPORT void SetScreenBitsPixelOverride(int bits);

} // namespace bitmark
