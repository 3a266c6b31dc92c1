#pragma once
// Sprites: bitmap objects that remember where their image came from, so that
// they can rebuild it at another size, type or selection state; the icon
// sprite (an icon in a circle above a caption) and the font sprite (a text).
#include <cstdio>
#include <memory>
#include <string>

#include "drawlet/gobject.h"

class wxFont;

namespace drawlet {

class HV_EXPORT CSprite : public CDIB, public CGObject {
public:
    CSprite();
    ~CSprite() override;

    // CDIB
    CRect GetRect() const override;
    int Load(const char* fileName) override;
    int Load(std::FILE* file) override;
    // The memory block is not copied: the caller keeps it alive while it is
    // the sprite's source (or clears it with SetSource).
    int Load(const BYTE* packedDib, size_t length) override;
    int Load(HINSTANCE module, UINT id) override;
    bool SetSize(CSize size) override;
    int GetWidth() const override { return CDIB::GetWidth(); }
    int GetHeight() const override { return CDIB::GetHeight(); }

    // CGObject
    bool AddTrackers(CTrackerGLayer* trackers) override;
    bool DrawFocus(CGView* view) override;
    void EnableHighlight(bool enable) override { m_bHighlight = enable; }
    void GetRect(CRect* rect) const override { *rect = GetRect(); }
    bool IsResizeable() const override { return m_bResizeable; }
    void OnTrackerLButtonDown(UINT flags, CPoint point, WORD trackerId,
                              CTrackerGLayer* trackers) override;
    void OnTrackerLButtonUp(UINT flags, CPoint point, WORD trackerId,
                            CTrackerGLayer* trackers) override;
    void OnTrackerMouseMove(UINT flags, CPoint point, WORD trackerId,
                            CTrackerGLayer* trackers) override;
    HCURSOR OnTrackerSetCursor(WORD trackerId) const override;
    bool SelectObject(bool select, bool focus) override;

    virtual bool EnableCache(bool enable);
    virtual bool EnableResizeable(bool enable);
    virtual bool HitTest(CPoint point);
    virtual bool Render(CDIB* target, const CRect* clip);
    // Makes a memory block the only source (NULL: no source at all).
    virtual bool SetSource(const BYTE* data, size_t length);
    virtual int SetDIBType(CDIBType type);
    virtual bool CreateInit();
    virtual bool CreateReset();
    // Adds the outline of the rectangle (window coordinates) to `outline`.
    virtual bool DrawFocusRect(const CRect* rect, CFocusOutline* outline, CGView* view);
    virtual bool GetSource();
    virtual bool Update();

    bool IsHighlighted() const { return m_bHighlight; }
    bool IsSelected() const { return m_bSelected; }
    CDIBType GetWantedType() const { return m_nWantedType; }
    CSize GetWantedSize() const { return CSize(m_nWantedWidth, m_nWantedHeight); }
    const std::string& GetSourceFileName() const { return m_strFileName; }
    const BYTE* GetMemorySource() const { return m_pMemSource; }
    const CRect& GetResizeRect() const { return m_rcResize; }

protected:
    // The outline of the resize rectangle, normalised, in window coordinates.
    void ToggleResizeOutline(CGView* view);

    CRect m_rcResize;
    std::unique_ptr<CDIB> m_pCache;
    bool m_bCache = false;
    bool m_bResizeable = false;
    bool m_bHighlight = false;
    bool m_bFocus = false;
    bool m_bSelected = false;
    CDIBType m_nWantedType = bitmark::DIB_NONE;
    int m_nWantedWidth = 0;
    int m_nWantedHeight = 0;
    std::string m_strFileName;
    HINSTANCE m_hResModule = nullptr;
    UINT m_nResId = 0;
    const BYTE* m_pMemSource = nullptr;
    size_t m_nMemSourceLength = 0;
};

// An icon image centred in a filled circle, with a caption box below it.
class HV_EXPORT CIconSprite : public CSprite {
public:
    using CType = int; // 0 none, 1 a standard icon

    // The geometry of an icon sprite picture.
    struct SLayout {
        CRect rect;         // empty until laid out; afterwards the caption box
        int cx = 0, cy = 0; // text extent of the caption followed by "X"
        int totalWidth = 0, totalHeight = 0;
        int textWidth = 0;
        int diameter = 0;
        int circleOffset = 0;
        int textOffset = 0;
    };
    // Lays out an icon of w x h pixels with a caption extent of cx x cy.
    static void CalcLayout(int w, int h, int cx, int cy, SLayout* layout);

    CIconSprite();

    virtual bool Create(HINSTANCE module, UINT id, const std::string& text, CType type);
    virtual bool Create(std::FILE* file, const std::string& text, CType type);
    virtual bool Create(const BYTE* packedDib, size_t length, const std::string& text, CType type);
    virtual bool Create(const std::string& fileName, const std::string& text, CType type);
    virtual bool GetColor(DWORD& colour) const;
    virtual bool GetFont(std::string& name, int& size) const;
    virtual bool GetText(std::string& text) const;
    virtual bool SetColor(DWORD colour);
    virtual bool SetFont(const std::string& name, int size);
    virtual bool SetText(const std::string& text);
    virtual void ClearIconParam();
    virtual bool CreateIcon(const std::string& text, CType type);

    bool CreateInit() override;
    bool DrawFocusRect(const CRect* rect, CFocusOutline* outline, CGView* view) override;
    bool Update() override;
    bool SelectObject(bool select, bool focus) override;

    CType GetType() const { return m_nType; }
    const SLayout& GetLayout() const { return m_layout; }

protected:
    CType m_nType = 0;
    std::string m_strText;
    COLORREF m_crColor = 0xFFFFFF;
    std::string m_strFontName = "MS Sans Serif";
    int m_nFontSize = 9;
    SLayout m_layout;
};

// A rendered line of text.
class HV_EXPORT CFontSprite : public CSprite {
public:
    using CType = int; // 0 none, 1 a standard text

    enum : int { STYLE_BOLD = 2, STYLE_ITALIC = 8, STYLE_UNDERLINE = 16, STYLE_STRIKEOUT = 32 };

    CFontSprite();

    virtual bool Create(const std::string& text, const std::string& fontName, int size, CType type);
    virtual bool Create(const std::string& text, CType type);
    virtual bool GetColor(DWORD& colour) const;
    // Answers the font size.
    virtual bool GetFontName(int& size) const;
    virtual bool GetFontName(std::string& name) const;
    virtual bool GetText(std::string& text) const;
    virtual bool SetColor(DWORD colour);
    virtual bool SetStyle(int style);
    virtual bool SetFontName(const std::string& name);
    virtual bool SetFontSize(int size);
    virtual bool SetText(const std::string& text);
    virtual bool CreateFontSprite(const std::string& text, const wxFont& font, CType type);
    virtual bool GetFont(wxFont* font) const;

    bool HitTest(CPoint point) override;
    bool GetSource() override;

    CType GetType() const { return m_nType; }
    int GetStyle() const { return m_nStyle; }

protected:
    CType m_nType = 0;
    std::string m_strText;
    COLORREF m_crColor = 0;
    std::string m_strFontName = "MS Sans Serif";
    int m_nFontSize = 9;
    int m_nStyle = 1;
};

} // namespace drawlet
