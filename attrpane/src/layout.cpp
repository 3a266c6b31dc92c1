// The view's layout arithmetic and its two splitters.
#include "attrpane/panecore.h"

// Divides the client width between tree and form, and the tree between name and value columns. A
// requested recalculation halves the space; otherwise the present widths are kept and corrected to
// the minimums. Both splitters work in steps: Begin notes the start, Move keeps an acceptable
// position, and End applies it to the widths.
bool CAttrPaneLayout::CalcLayout(int clientWidth, int clientHeight) {
    if (clientWidth <= 0 || clientHeight <= 0)
        return false;
    m_nClientWidth = clientWidth;
    if (m_bRecalcLayout) {
        // With the form shown, a width of 400 gives the tree 200 and the columns 100 each.
        m_nTreeWidth = m_bShowEditForm ? clientWidth / 2 : clientWidth;
        m_nNameWidth = m_nTreeWidth / 2;
        m_nValueWidth = m_nTreeWidth / 2;
        m_bRecalcLayout = 0;
        return true;
    }
    if (!m_bShowEditForm) {
        m_nTreeWidth = clientWidth;
    } else if (m_nTreeWidth + kMinForm > clientWidth) {
        m_nTreeWidth = clientWidth - kMinForm;
        if (m_nTreeWidth < 10)
            m_nTreeWidth = clientWidth;
    }
    if (m_nTreeWidth > m_nNameWidth + m_nValueWidth && m_nNameWidth < kMinName)
        m_nNameWidth = kMinName;
    m_nValueWidth = m_nTreeWidth - m_nNameWidth;
    if (m_nValueWidth < kMinValue) {
        m_nNameWidth = m_nTreeWidth / 2;
        m_nValueWidth = m_nTreeWidth / 2;
    }
    return true;
}

bool CAttrPaneLayout::InColumnHotZone(int x) const {
    return x >= m_nNameWidth - kHotZone && x <= m_nNameWidth + kHotZone;
}

bool CAttrPaneLayout::BeginColumnDrag(int x) {
    if (m_bColumnDrag || !InColumnHotZone(x))
        return false;
    m_bColumnDrag = true;
    // Keeps the pointer's offset from the edge so the line does not jump: grabbed 2 pixels to the
    // right, x = 152 puts it at 150.
    m_nColumnDistance = x - m_nNameWidth;
    m_nColumnLine = m_nNameWidth;
    return true;
}

bool CAttrPaneLayout::MoveColumnDrag(int x) {
    if (!m_bColumnDrag)
        return false;
    int line = x - m_nColumnDistance;
    // A refused position leaves the last accepted line in place.
    if (line < kMinName || m_nNameWidth + m_nValueWidth - line < kMinValueDrag)
        return false;
    m_nColumnLine = line;
    return true;
}

void CAttrPaneLayout::EndColumnDrag() {
    if (!m_bColumnDrag)
        return;
    m_bColumnDrag = false;
    // The value width needs the old name width, so it changes first: 100 and 100 with the line at
    // 130 become 130 and 70.
    m_nValueWidth -= m_nColumnLine - m_nNameWidth;
    m_nNameWidth = m_nColumnLine;
}

bool CAttrPaneLayout::BeginFormDrag(int x) {
    if (m_bFormDrag || !InFormStrip(x))
        return false;
    m_bFormDrag = true;
    m_nFormStart = x;
    m_nFormOffset = 0;
    return true;
}

bool CAttrPaneLayout::MoveFormDrag(int x) {
    if (!m_bFormDrag)
        return false;
    int offset = x - m_nFormStart;
    // Checks the side that shrinks, so a side already below its minimum can still be widened.
    if (offset < 0 && m_nTreeWidth + offset < kMinForm)
        return false;
    if (offset > 0 && m_nClientWidth - m_nTreeWidth - offset < kMinForm)
        return false;
    m_nFormOffset = offset;
    return true;
}

void CAttrPaneLayout::EndFormDrag() {
    if (!m_bFormDrag)
        return;
    m_bFormDrag = false;
    m_nTreeWidth += m_nFormOffset;
    m_nFormOffset = 0;
}
