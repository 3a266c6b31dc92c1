#pragma once
// What every part of the graphics library shares: the bitmap and geometry
// types of bitmark, cursor and key codes, and the position-based lists that
// keep the layers' objects in z-order.
#include <cstddef>

#include "bitmark/dib.h"
#include "bitmark/geometry.h"
#include "platform/export.h"
#include "platform/types.h"

namespace drawlet {

using bitmark::CDIB;
using bitmark::CDIBPal;
using bitmark::CDIBType;
using bitmark::COLORREF;
using bitmark::CPoint;
using bitmark::CRect;
using bitmark::CSize;
using bitmark::GetBValue;
using bitmark::GetGValue;
using bitmark::GetRValue;
using bitmark::RGB;
using plat::BYTE;
using plat::DWORD;
using plat::HINSTANCE;
using plat::LONG;
using plat::UINT;
using plat::WORD;

class CGView;
class CGLayer;
class CGridGLayer;
class CTrackerGLayer;
class CCanvasGLayer;
class CGObject;
class CSprite;
class CWire;

// Cursors that objects and layers ask for; 0 means none.
using HCURSOR = int;
inline constexpr HCURSOR IDC_ARROW = 1;
inline constexpr HCURSOR IDC_SIZENWSE = 2;
inline constexpr HCURSOR IDC_SIZENESW = 3;
inline constexpr HCURSOR IDC_SIZEWE = 4;
inline constexpr HCURSOR IDC_SIZENS = 5;
inline constexpr HCURSOR IDC_SIZEALL = 6;

// Mouse flags passed with button and move events.
inline constexpr UINT MK_LBUTTON = 0x0001;
inline constexpr UINT MK_RBUTTON = 0x0002;
inline constexpr UINT MK_SHIFT = 0x0004;
inline constexpr UINT MK_CONTROL = 0x0008;
inline constexpr UINT MK_MBUTTON = 0x0010;

// Keys the view reacts to.
inline constexpr UINT VK_LEFT = 0x25;
inline constexpr UINT VK_UP = 0x26;
inline constexpr UINT VK_RIGHT = 0x27;
inline constexpr UINT VK_DOWN = 0x28;

// Layer ids every view has.
inline constexpr WORD GRID_LAYER_ID = 0;
inline constexpr WORD TRACKER_LAYER_ID = 0xFFFE;

// A place in a CTypedPtrList; NULL past either end.
struct __POSITION;
using POSITION = __POSITION*;

// A doubly linked list of pointers addressed by POSITION, so that an element
// can be replaced, moved or removed where it stands without a search.
template <class T> class CTypedPtrList {
public:
    CTypedPtrList() = default;
    ~CTypedPtrList() { RemoveAll(); }
    CTypedPtrList(const CTypedPtrList&) = delete;
    CTypedPtrList& operator=(const CTypedPtrList&) = delete;

    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    POSITION GetHeadPosition() const { return Pos(m_head); }
    POSITION GetTailPosition() const { return Pos(m_tail); }
    T GetHead() const { return m_head ? m_head->data : T(); }
    T GetTail() const { return m_tail ? m_tail->data : T(); }
    T& GetAt(POSITION pos) { return N(pos)->data; }
    T GetAt(POSITION pos) const { return N(pos)->data; }
    void SetAt(POSITION pos, T value) { N(pos)->data = value; }
    // The element at pos; pos moves towards the tail (GetNext) or the head.
    T& GetNext(POSITION& pos) {
        Node* n = N(pos);
        pos = Pos(n->next);
        return n->data;
    }
    T& GetPrev(POSITION& pos) {
        Node* n = N(pos);
        pos = Pos(n->prev);
        return n->data;
    }
    T GetNext(POSITION& pos) const {
        Node* n = N(pos);
        pos = Pos(n->next);
        return n->data;
    }
    T GetPrev(POSITION& pos) const {
        Node* n = N(pos);
        pos = Pos(n->prev);
        return n->data;
    }

    POSITION AddHead(T value) { return InsertBefore(Pos(m_head), value); }
    POSITION AddTail(T value) { return InsertAfter(Pos(m_tail), value); }
    // With a NULL position these add at the head (InsertBefore) or tail.
    POSITION InsertBefore(POSITION pos, T value) {
        Node* at = N(pos);
        Node* n = new Node{nullptr, nullptr, value};
        if (!at)
            at = m_head;
        if (!at) {
            m_head = m_tail = n;
        } else {
            n->next = at;
            n->prev = at->prev;
            if (at->prev)
                at->prev->next = n;
            else
                m_head = n;
            at->prev = n;
        }
        ++m_count;
        return Pos(n);
    }
    POSITION InsertAfter(POSITION pos, T value) {
        Node* at = N(pos);
        if (!at)
            at = m_tail;
        if (!at)
            return InsertBefore(nullptr, value);
        Node* n = new Node{at, at->next, value};
        if (at->next)
            at->next->prev = n;
        else
            m_tail = n;
        at->next = n;
        ++m_count;
        return Pos(n);
    }
    void RemoveAt(POSITION pos) {
        Node* n = N(pos);
        if (!n)
            return;
        (n->prev ? n->prev->next : m_head) = n->next;
        (n->next ? n->next->prev : m_tail) = n->prev;
        delete n;
        --m_count;
    }
    void RemoveAll() {
        while (m_head)
            RemoveAt(Pos(m_head));
    }
    // The first position from the head (or after `after`) holding value.
    POSITION Find(T value, POSITION after = nullptr) const {
        for (Node* n = after ? N(after)->next : m_head; n; n = n->next)
            if (n->data == value)
                return Pos(n);
        return nullptr;
    }

private:
    struct Node {
        Node* prev;
        Node* next;
        T data;
    };
    static Node* N(POSITION pos) { return reinterpret_cast<Node*>(pos); }
    static POSITION Pos(Node* n) { return reinterpret_cast<POSITION>(n); }

    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    int m_count = 0;
};

} // namespace drawlet
