/*
 * Implements pictures with a position that can be drawn, hit, selected and resized, plus two kinds
 * that paint themselves: an icon in a circle above a label, and a line of text. Selection,
 * resizing and colour depth are baked into the pixels, so a change follows one path: GetSource
 * brings back the plain picture, the members take their new values, and Update applies them. The
 * m_nWanted members carry the target size and type across that reload. Loading goes through
 * CreateReset, the CDIB read and CreateInit, in that order. Tracker handlers drag an outline in
 * m_rcResize and change the sprite on button release.
 */
#include "drawlet/sprite.h"

#include <climits>
#include <cmath>
#include <unistd.h>

#include "drawlet/gview.h"
#include "drawlet/layer.h"
#include "raster.h"
#include "util.h"

namespace drawlet {

using bitmark::TRANS_KEY;
using bitmark::TRANS_NONE;

// ---------------------------------------------------------------- CSprite

CSprite::CSprite() {
    SetTransVal(TRANS_NONE);
}

CSprite::~CSprite() = default;

// Right and bottom are excluded: a sprite at x 10 that is 5 wide covers 10 to 14 and returns right
// 15.
CRect CSprite::GetRect() const {
    return CRect(m_x, m_y, m_x + CDIB::GetWidth(), m_y + CDIB::GetHeight());
}

bool CSprite::Render(CDIB* target, const CRect* clip) {
    CRect area = GetRect();
    if (clip && !area.IntersectRect(area, *clip))
        return false;
    // The source offset skips what the clip cut away: with the sprite at x 10 and a clip starting
    // at 15, copying starts at source column 5.
    return CopyBits(target, area.left, area.top, area.Width(), area.Height(), area.left - m_x,
                    area.top - m_y, GetTransVal());
}

// Combines a bounds test with a transparency test. With TRANS_NONE the interior counts in full;
// with TRANS_KEY a point counts when its pixel differs from the key; other transparency values
// give no hit.
bool CSprite::HitTest(CPoint point) {
    int w = CDIB::GetWidth(), h = CDIB::GetHeight();
    // Strictly inside: the left and top edges do not count.
    if (!(m_x < point.x && point.x < m_x + w && m_y < point.y && point.y < m_y + h))
        return false;
    DWORD trans = GetTransVal();
    if (trans == TRANS_NONE)
        return true;
    if (trans != TRANS_KEY)
        return false;
    const BYTE* p = GetPixelAddress(point.x - m_x, point.y - m_y);
    // The top-left pixel of the picture serves as the key colour, so that corner has to be
    // background for the test to work.
    const BYTE* key = GetPixelAddress(0, 0);
    if (!p || !key)
        return false;
    switch (GetBitCount(GetDIBType())) {
    case 8:
        // At 8 bits the palette indexes are compared, not the colours, so two entries holding the
        // same colour count as different.
        return p[0] != key[0];
    case 24:
        return p[0] != key[0] || p[1] != key[1] || p[2] != key[2];
    default:
        return false;
    }
}

int CSprite::Load(const char* fileName) {
    // The copy comes before CreateReset, which clears m_strFileName; fileName may point into that
    // very string.
    std::string name = fileName ? fileName : "";
    CreateReset();
    int r = CDIB::Load(name.c_str());
    if (r) {
        m_strFileName = name;
        CreateInit();
    }
    return r;
}

int CSprite::Load(std::FILE* file) {
    CreateReset();
    int r = CDIB::Load(file);
    if (r) {
        // The source is the file the stream reads, by its full path.
        char link[64], path[PATH_MAX];
        // On Linux this link names the file behind the descriptor. Storing the path lets GetSource
        // read the file again after the caller has closed the stream.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            // readlink adds no terminator, which is why one byte of the buffer was held back. If
            // the link can't be read, m_strFileName stays empty.
            path[n] = 0;
            m_strFileName = path;
        }
        CreateInit();
    }
    return r;
}

int CSprite::Load(const BYTE* packedDib, size_t length) {
    CreateReset();
    int r = CDIB::Load(packedDib, length);
    if (r) {
        // Just the pointer is kept, so the caller's data must stay in place for as long as the
        // sprite may reload from it.
        m_pMemSource = packedDib;
        m_nMemSourceLength = length;
        CreateInit();
    }
    return r;
}

int CSprite::Load(HINSTANCE module, UINT id) {
    CreateReset();
    int r = CDIB::Load(module, id);
    if (r) {
        m_hResModule = module;
        m_nResId = id;
        // GetSource would pick the module ahead of memory anyway; clearing the pointer also drops
        // the hold on data the caller may free.
        m_pMemSource = nullptr;
        m_nMemSourceLength = 0;
        CreateInit();
    }
    return r;
}

// Changes where the next reload reads from without touching the present pixels. File name and
// module are cleared because GetSource would prefer either of them to memory.
bool CSprite::SetSource(const BYTE* data, size_t length) {
    m_strFileName.clear();
    m_hResModule = nullptr;
    m_pMemSource = data;
    m_nMemSourceLength = data ? length : 0;
    return true;
}

bool CSprite::CreateReset() {
    m_strFileName.clear();
    m_hResModule = nullptr;
    m_nResId = 0;
    // A cached copy belongs to the previous picture and would otherwise win over the new source in
    // GetSource.
    m_pCache.reset();
    return true;
}

// Runs after a successful load, while the pixels are still plain. The loaded size and type become
// the wanted ones, and the cache, if enabled, receives its copy before any highlight or resizing.
bool CSprite::CreateInit() {
    m_nWantedWidth = CDIB::GetWidth();
    m_nWantedHeight = CDIB::GetHeight();
    m_nWantedType = GetDIBType();
    if (m_bCache) {
        if (!m_pCache)
            m_pCache = std::make_unique<CDIB>();
        m_pCache->Create(static_cast<const CDIB&>(*this));
    }
    return true;
}

// Brings back the plain picture, from the cache if it is filled, else from the file, module or
// memory, in that order. The wanted size and type come through unchanged, so the caller can alter
// one of them and then call Update.
bool CSprite::GetSource() {
    if (m_bCache && m_pCache && !m_pCache->IsEmpty()) {
        CDIB::Create(*m_pCache);
        return true;
    }
    // Load runs CreateInit, which overwrites the wanted values with those of the file. The cache
    // branch above doesn't go through Load and needs no saving.
    int w = m_nWantedWidth, h = m_nWantedHeight;
    CDIBType type = m_nWantedType;
    int r = 0;
    if (!m_strFileName.empty()) {
        std::string name = m_strFileName; // Load resets the source before reading
        r = Load(name.c_str());
    } else if (m_hResModule) {
        r = Load(m_hResModule, m_nResId);
    } else if (m_pMemSource) {
        r = Load(m_pMemSource, m_nMemSourceLength);
    }
    if (!r)
        return false;
    m_nWantedWidth = w;
    m_nWantedHeight = h;
    m_nWantedType = type;
    return true;
}

// Turns the plain pixels from GetSource into the wanted picture. The steps build on each other:
// size first, then the highlight at the final size, and the wanted colour type last, since the
// earlier steps may leave another one.
bool CSprite::Update() {
    if (CDIB::GetWidth() != m_nWantedWidth || CDIB::GetHeight() != m_nWantedHeight) {
        // On screens of 8 bits or fewer the picture is taken to 24 bits before it is stretched;
        // the last step brings it to the wanted type.
        if (bitmark::GetScreenBitsPixel() <= 8)
            CDIB::SetDIBType(bitmark::DIB_RGB24);
        CDIB::SetSize(CSize(m_nWantedWidth, m_nWantedHeight));
    }
    if (m_bHighlight && m_bSelected)
        CopySelectedBits(0, 0, CDIB::GetWidth(), CDIB::GetHeight(), detail::CaptionColor(m_bFocus),
                         2);
    CDIB::SetDIBType(m_nWantedType);
    return true;
}

bool CSprite::SetSize(CSize size) {
    if (size == CSize(m_nWantedWidth, m_nWantedHeight))
        return true;
    detail::CWaitCursor wait;
    // Starting from the source keeps losses from adding up: shrinking from 100 to 10 and growing
    // back to 100 stretches the original, not the 10-pixel version. The new size is stored after
    // this call, so a failed reload leaves the old one wanted.
    if (!GetSource())
        return false;
    m_nWantedWidth = size.cx;
    m_nWantedHeight = size.cy;
    Update();
    return true;
}

int CSprite::SetDIBType(CDIBType type) {
    if (GetDIBType() == type)
        return 1;
    int state = GetState();
    if (state == bitmark::DIB_STATE_CREATED || state == bitmark::DIB_STATE_COPIED) {
        // Pictures made in memory have no better source than themselves.
        int r = CDIB::SetDIBType(type);
        // A later Update converts to the wanted type, so without this it would undo the
        // conversion.
        if (r == 1)
            m_nWantedType = type;
        return r;
    }
    detail::CWaitCursor wait;
    if (!GetSource())
        return 0;
    m_nWantedType = type;
    Update();
    return 1;
}

bool CSprite::SelectObject(bool select, bool focus) {
    if (!m_bHighlight)
        return false;
    detail::CWaitCursor wait;
    // The highlight is painted into the pixels, so deselecting also needs the plain picture back.
    // The flags change only once it is there.
    if (!GetSource())
        return false;
    m_bSelected = select;
    m_bFocus = focus;
    Update();
    return true;
}

// Turning the cache on doesn't fill it; the next load does so in CreateInit. Until then GetSource
// goes to the real source. Turning it off frees the copy at once.
bool CSprite::EnableCache(bool enable) {
    m_bCache = enable;
    if (!enable)
        m_pCache.reset();
    return true;
}

bool CSprite::EnableResizeable(bool enable) {
    m_bResizeable = enable;
    return true;
}

bool CSprite::DrawFocus(CGView* view) {
    if (!view)
        return false;
    CRect local = view->ConvertToLocal(GetRect());
    CFocusOutline outline;
    DrawFocusRect(&local, &outline, view);
    view->ToggleFocusOutline(outline);
    return true;
}

bool CSprite::DrawFocusRect(const CRect* rect, CFocusOutline* outline, CGView*) {
    if (!rect || !outline)
        return false;
    // The first corner is repeated as the fifth point to close the outline.
    CPoint corners[5] = {CPoint(rect->left, rect->top), CPoint(rect->right, rect->top),
                         CPoint(rect->right, rect->bottom), CPoint(rect->left, rect->bottom),
                         CPoint(rect->left, rect->top)};
    outline->Polyline(corners, 5);
    return true;
}

// Handles are placed by their top-left corner, so half their size is subtracted to centre them on
// the sprite's edges. Numbers 0 to 3 are the corners, row by row, 4 and 5 the left and right
// middles, 6 and 7 the top and bottom middles.
bool CSprite::AddTrackers(CTrackerGLayer* trackers) {
    if (!trackers)
        return false;
    int h = trackers->GetTrackerDimension() / 2;
    CRect r = GetRect();
    int w = r.Width(), ht = r.Height();
    trackers->AddTracker(0, CPoint(r.left - h, r.top - h));
    trackers->AddTracker(1, CPoint(r.right - h, r.top - h));
    trackers->AddTracker(2, CPoint(r.left - h, r.bottom - h));
    trackers->AddTracker(3, CPoint(r.right - h, r.bottom - h));
    // Middle handles appear only where there is room: with handles of 6 pixels, h is 3 and the
    // sprite must be wider than 30.
    if (w > 10 * h) {
        trackers->AddTracker(6, CPoint(r.left + w / 2 - h, r.top - h));
        trackers->AddTracker(7, CPoint(r.left + w / 2 - h, r.bottom - h));
    }
    if (ht > 10 * h) {
        trackers->AddTracker(4, CPoint(r.left - h, r.top + ht / 2 - h));
        trackers->AddTracker(5, CPoint(r.right - h, r.top + ht / 2 - h));
    }
    return true;
}

HCURSOR CSprite::OnTrackerSetCursor(WORD trackerId) const {
    return BoxHandleCursor(trackerId);
}

void CSprite::ToggleResizeOutline(CGView* view) {
    if (!view)
        return;
    // Dragging a handle past the opposite side turns the rectangle inside out. Only the copy is
    // put in order; m_rcResize stays as dragged, so the handle goes on moving the same side.
    CRect n = m_rcResize;
    n.NormalizeRect();
    CRect local = view->ConvertToLocal(n);
    CFocusOutline outline;
    DrawFocusRect(&local, &outline, view);
    view->ToggleFocusOutline(outline);
}

void CSprite::OnTrackerLButtonDown(UINT, CPoint, WORD, CTrackerGLayer* trackers) {
    m_rcResize.SetRectEmpty();
    if (!trackers)
        return;
    int half = trackers->GetTrackerDimension() / 2;
    CPoint p0, p3;
    // Handles 0 and 3 sit on opposite corners, and adding back the half size taken off in
    // AddTrackers gives the sprite's rectangle. If either is missing, the rectangle stays empty
    // and no outline is started.
    if (trackers->GetTrackerPosition(0, p0) && trackers->GetTrackerPosition(3, p3))
        m_rcResize = CRect(p0.x + half, p0.y + half, p3.x + half, p3.y + half);
    if (!m_rcResize.IsRectEmpty())
        ToggleResizeOutline(trackers->GetGView());
}

void CSprite::OnTrackerMouseMove(UINT, CPoint point, WORD trackerId, CTrackerGLayer* trackers) {
    CGView* view = trackers ? trackers->GetGView() : nullptr;
    if (view)
        view->FitToSize(point, CSize(0, 0), false);
    // The first toggle takes away the outline at its old place and the second shows it at the new
    // one. Both need m_rcResize exactly as it was drawn, so it may change only between them.
    ToggleResizeOutline(view);
    detail::MoveBoxHandle(m_rcResize, trackerId, point);
    ToggleResizeOutline(view);
}

void CSprite::OnTrackerLButtonUp(UINT, CPoint, WORD, CTrackerGLayer* trackers) {
    CGView* view = trackers ? trackers->GetGView() : nullptr;
    // A box dragged from left 50 to right 20 becomes 20 to 50, giving SetSize a positive width.
    m_rcResize.NormalizeRect();
    if (m_rcResize.IsRectEmpty())
        return;
    ToggleResizeOutline(view);
    CRect before = GetRect();
    // The old area is reported before the change and the new one after it, so both the uncovered
    // background and the moved sprite get redrawn.
    if (view)
        view->AddDirtyRegion(&before);
    SetSize(m_rcResize.Size());
    SetPosition(m_rcResize.left, m_rcResize.top);
    CRect after = GetRect();
    if (view)
        view->AddDirtyRegion(&after);
}

// ---------------------------------------------------------------- CIconSprite

namespace {
// Background for icon and text sprites, which treat it as transparent. Anything painted in exactly
// this colour would vanish too.
constexpr COLORREF kIconKey = RGB(153, 153, 0);
constexpr COLORREF kIconFrame = RGB(75, 75, 75);
constexpr const char* kDefaultFont = "MS Sans Serif";
constexpr int kDefaultFontSize = 9;
} // namespace

// Places the circle above the label and centres the narrower of the two. A 32 by 32 icon gives a
// diameter of 32 + 2 * 5 = 42. A label 61 wide and 15 high is rounded to 62, so the total width is
// 62, the circle starts at (62 - 42) / 2 = 10 and the height is 15 + 42 + 1 = 58. A label 31 wide
// becomes 32 and starts at 5 under the circle.
void CIconSprite::CalcLayout(int w, int h, int cx, int cy, SLayout* layout) {
    SLayout& l = *layout;
    l.cx = cx;
    l.cy = cy;
    l.textWidth = cx + (cx & 1);
    int d = w + 2 * (w / 6);
    d += d & 1;
    if (h + 2 * (h / 6) > d)
        d = h + 2 * (h / 6);
    l.diameter = d;
    if (l.textWidth > d) {
        l.totalWidth = l.textWidth;
        l.circleOffset = (l.textWidth - d) / 2;
    } else {
        l.totalWidth = d;
        l.circleOffset = 0;
    }
    // The extra row holds the bottom line of the label's frame, which CreateIcon draws one pixel
    // below the text box.
    l.totalHeight = cy + d + 1;
    l.textOffset = l.circleOffset == 0 ? (d - l.textWidth) / 2 : 0;
    l.rect = CRect(0, 0, l.totalWidth, l.totalHeight);
}

CIconSprite::CIconSprite() = default;

bool CIconSprite::Create(HINSTANCE module, UINT id, const std::string& text, CType type) {
    if (!Load(module, id))
        return false;
    return CreateIcon(text, type);
}

bool CIconSprite::Create(std::FILE* file, const std::string& text, CType type) {
    if (!Load(file))
        return false;
    return CreateIcon(text, type);
}

bool CIconSprite::Create(const BYTE* packedDib, size_t length, const std::string& text,
                         CType type) {
    if (!Load(packedDib, length))
        return false;
    return CreateIcon(text, type);
}

bool CIconSprite::Create(const std::string& fileName, const std::string& text, CType type) {
    if (!Load(fileName.c_str()))
        return false;
    return CreateIcon(text, type);
}

// Adds what an icon needs after each load. The emptied layout makes CreateIcon measure again for
// the new image.
bool CIconSprite::CreateInit() {
    if (!CSprite::CreateInit())
        return false;
    EnableHighlight(true);
    SetTransVal(TRANS_KEY);
    ClearIconParam();
    return true;
}

void CIconSprite::ClearIconParam() {
    m_layout = SLayout();
}

// Builds the finished picture around the icon now held in the DIB and puts it in the icon's place.
// The DIB must therefore hold the plain icon on entry; run on a finished picture, it would put
// that whole picture inside a new circle.
bool CIconSprite::CreateIcon(const std::string& text, CType type) {
    m_nType = type;
    m_strText = text;
    if (IsEmpty())
        return false; // no icon image to put in the circle
    wxFont font = detail::PointFont(m_strFontName, m_nFontSize);
    if (!font.IsOk())
        font = detail::PointFont(kDefaultFont, kDefaultFontSize);
    if (!font.IsOk())
        return false;

    int w = CDIB::GetWidth(), h = CDIB::GetHeight();
    if (m_layout.rect.IsRectEmpty()) {
        // The added letter widens the label a little, leaving a margin beside the text.
        CSize extent = detail::MeasureText(font, text + "X");
        CalcLayout(w, h, extent.cx, extent.cy, &m_layout);
    }
    SLayout& l = m_layout;
    detail::CRaster raster(l.totalWidth, l.totalHeight, kIconKey);
    if (!raster.IsOk())
        return false;
    wxGraphicsContext* gc = raster.GC();

    COLORREF pen, textBack, textColour, frame;
    if (!m_bSelected) {
        pen = kIconFrame;
        textBack = RGB(255, 255, 255);
        textColour = 0;
        frame = kIconFrame;
    } else {
        pen = textBack = detail::CaptionColor(m_bFocus);
        textColour = RGB(255, 255, 255);
        frame = RGB(255, 255, 255);
    }
    detail::FillEllipse(gc, CRect(l.circleOffset, 0, l.circleOffset + l.diameter, l.diameter),
                        m_crColor, 1, pen);

    CRect box(l.textOffset, l.diameter, l.textOffset + l.textWidth, l.diameter + l.cy);
    l.rect = box;
    detail::FillRect(gc, box, textBack);
    // Clipping keeps glyphs that reach past the box from spilling onto the key-coloured
    // background.
    gc->Clip(box.left, box.top, box.Width(), box.Height());
    CSize extent = detail::TextExtent(gc, font, text);
    detail::DrawText(gc, font, text, l.totalWidth / 2 - extent.cx / 2, l.diameter, textColour);
    gc->ResetClip();
    CRect frameRect(box.left, box.top, box.right, box.bottom + 1);
    // The exclusive or inverts each channel so the dots stand out: a label of RGB(0, 0, 128) gets
    // dots of RGB(255, 255, 127).
    if (m_bSelected)
        detail::DottedFrame(gc, frameRect, RGB(255, 255, 255) ^ textBack);
    else
        detail::FrameRect(gc, frameRect, frame);

    CDIB icon;
    // The icon is saved first, because the next Create replaces this sprite's pixels with the
    // raster. It is then copied back into the middle of the circle: 32 pixels in a diameter of 42
    // start 5 in from the circle's edge.
    icon.Create(static_cast<const CDIB&>(*this));
    icon.SetTransVal(TRANS_KEY);
    CDIB::Create(raster.Finish());
    icon.CopyBits(this, l.circleOffset + (l.diameter - w) / 2, (l.diameter - h) / 2, w, h, 0, 0,
                  TRANS_KEY);
    // The wanted size now means circle and label together, not the bare icon that CreateInit
    // recorded.
    m_nWantedWidth = CDIB::GetWidth();
    m_nWantedHeight = CDIB::GetHeight();
    return true;
}

// Expects the plain icon from GetSource, since CreateIcon composes the picture anew. The highlight
// needs no step here: CreateIcon chooses its colours by m_bSelected and m_bFocus.
bool CIconSprite::Update() {
    if (!CreateIcon(m_strText, m_nType))
        return false;
    CDIB::SetSize(CSize(m_nWantedWidth, m_nWantedHeight));
    CDIB::SetDIBType(m_nWantedType);
    return true;
}

bool CIconSprite::SelectObject(bool select, bool focus) {
    if (m_nType == 0)
        return true;
    if (!m_bHighlight)
        return false;
    detail::CWaitCursor wait;
    if (GetSource()) {
        // Both flags have to be set before Update, which picks the colours by them.
        m_bSelected = select;
        m_bFocus = focus;
        Update();
    }
    return false;
}

bool CIconSprite::GetColor(DWORD& colour) const {
    colour = m_crColor;
    return true;
}

bool CIconSprite::GetFont(std::string& name, int& size) const {
    name = m_strFontName;
    size = m_nFontSize;
    return true;
}

bool CIconSprite::GetText(std::string& text) const {
    text = m_strText;
    return true;
}

bool CIconSprite::SetColor(DWORD colour) {
    if (colour == m_crColor)
        return true;
    m_crColor = colour;
    return GetSource() ? Update() : false;
}

bool CIconSprite::SetText(const std::string& text) {
    if (text == m_strText)
        return true;
    m_strText = text;
    return GetSource() ? Update() : false;
}

bool CIconSprite::SetFont(const std::string& name, int size) {
    // Defaults are filled in before the comparison, so an empty name or a size of 0 costs no
    // rebuild when the defaults are already in use.
    std::string n = name.empty() ? kDefaultFont : name;
    int s = size <= 0 ? kDefaultFontSize : size;
    if (n == m_strFontName && s == m_nFontSize)
        return true;
    m_strFontName = n;
    m_nFontSize = s;
    return GetSource() ? Update() : false;
}

// Outlines the circle and the label box instead of the whole rectangle. The layout is in unzoomed
// pixels, so it is scaled here: at zoom 2 a circle offset of 10 and a diameter of 42 become 20 and
// 84. Without a view the zoom is 1.
bool CIconSprite::DrawFocusRect(const CRect* rect, CFocusOutline* outline, CGView* view) {
    if (!rect || !outline)
        return false;
    float zoom = view ? view->GetZoom() : 1.0f;
    const SLayout& l = m_layout;
    int offset = static_cast<int>(zoom * l.circleOffset);
    int d = static_cast<int>(zoom * l.diameter);
    outline->Ellipse(CRect(rect->left + offset, rect->top, rect->left + offset + d, rect->top + d));
    CRect box(l.rect.left, l.rect.top, l.rect.right - 1, l.rect.bottom);
    bitmark::ZoomRect(&box, zoom);
    box.OffsetRect(rect->left, rect->top);
    CPoint corners[5] = {CPoint(box.left, box.top), CPoint(box.right, box.top),
                         CPoint(box.right, box.bottom), CPoint(box.left, box.bottom),
                         CPoint(box.left, box.top)};
    outline->Polyline(corners, 5);
    return true;
}

// ---------------------------------------------------------------- CFontSprite

CFontSprite::CFontSprite() {
    SetTransVal(TRANS_KEY);
    m_bResizeable = true;
}

// Tries the new font and puts the old name and size back if it can't be used, so later rebuilds
// still have a working font.
bool CFontSprite::Create(const std::string& text, const std::string& fontName, int size,
                         CType type) {
    std::string oldName = m_strFontName;
    int oldSize = m_nFontSize;
    m_strFontName = fontName.empty() ? kDefaultFont : fontName;
    m_nFontSize = size <= 0 ? kDefaultFontSize : size;
    wxFont font;
    if (GetFont(&font))
        return CreateFontSprite(text, font, type);
    m_strFontName = oldName;
    m_nFontSize = oldSize;
    return false;
}

bool CFontSprite::Create(const std::string& text, CType type) {
    return Create(text, m_strFontName, m_nFontSize, type);
}

bool CFontSprite::GetFont(wxFont* font) const {
    if (!font || m_strFontName.empty() || m_nFontSize <= 0)
        return false;
    *font = detail::PointFont(m_strFontName, m_nFontSize, m_nStyle);
    return font->IsOk();
}

bool CFontSprite::CreateFontSprite(const std::string& text, const wxFont& font, CType type) {
    m_strText = text;
    m_nType = type;
    CSize extent = detail::MeasureText(font, text + "X");
    int cx = extent.cx, cy = extent.cy;
    // The two extra rows leave one free above and one below the text, which is drawn at y 1. This
    // keeps the top-left pixel, the key for hit tests, in the background colour.
    detail::CRaster raster(cx, cy + 2, kIconKey);
    if (!raster.IsOk())
        return false;
    wxGraphicsContext* gc = raster.GC();
    CSize textExtent = detail::TextExtent(gc, font, text);
    detail::DrawText(gc, font, text, cx / 2 - textExtent.cx / 2, 1, m_crColor);
    if (!CDIB::Create(raster.Finish()))
        return false;
    // Overwrites the wanted size and type, so a caller that must keep them has to save them, as
    // GetSource does.
    m_nWantedWidth = CDIB::GetWidth();
    m_nWantedHeight = CDIB::GetHeight();
    m_nWantedType = GetDIBType();
    return true;
}

// Text has no file to reload: its source is the stored string and font, drawn afresh. The wanted
// values are put back even on failure, so a size set earlier survives a change of colour or font.
// A type of 0 stops the rebuild.
bool CFontSprite::GetSource() {
    if (m_nType == 0)
        return false;
    int w = m_nWantedWidth, h = m_nWantedHeight;
    CDIBType type = m_nWantedType;
    wxFont font;
    bool r = GetFont(&font) && CreateFontSprite(m_strText, font, m_nType);
    m_nWantedWidth = w;
    m_nWantedHeight = h;
    m_nWantedType = type;
    return r;
}

bool CFontSprite::HitTest(CPoint point) {
    // The whole text box is hittable, not only the letters.
    SetTransVal(TRANS_NONE);
    bool hit = CSprite::HitTest(point);
    // The key has to return before drawing, or the background box would show behind the letters.
    SetTransVal(TRANS_KEY);
    return hit;
}

bool CFontSprite::GetColor(DWORD& colour) const {
    colour = m_crColor;
    return true;
}

bool CFontSprite::GetFontName(int& size) const {
    size = m_nFontSize;
    return true;
}

bool CFontSprite::GetFontName(std::string& name) const {
    name = m_strFontName;
    return true;
}

bool CFontSprite::GetText(std::string& text) const {
    text = m_strText;
    return true;
}

bool CFontSprite::SetColor(DWORD colour) {
    if (colour != m_crColor) {
        m_crColor = colour;
        if (GetSource())
            Update();
    }
    return true;
}

namespace {
// Shared by the setters below. False means either that the value was already set or that the
// rebuild failed; in the second case the field still keeps the new value.
template <class T> bool ChangeAndRebuild(CFontSprite* sprite, T& field, const T& value) {
    if (field == value)
        return false;
    field = value;
    return sprite->GetSource() ? sprite->Update() : false;
}
} // namespace

// The bits are those PointFont reads, and they add up: 2 + 8 = 10 gives bold italic.
bool CFontSprite::SetStyle(int style) {
    return ChangeAndRebuild(this, m_nStyle, style);
}
bool CFontSprite::SetFontName(const std::string& name) {
    return ChangeAndRebuild(this, m_strFontName, name);
}
// Sizes of 0 or less aren't replaced by the default as in Create; GetFont refuses them, and the
// result is false.
bool CFontSprite::SetFontSize(int size) {
    return ChangeAndRebuild(this, m_nFontSize, size);
}
bool CFontSprite::SetText(const std::string& text) {
    return ChangeAndRebuild(this, m_strText, text);
}

} // namespace drawlet
