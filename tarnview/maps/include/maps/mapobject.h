#pragma once
// A map object: the whole state of one thing on a map (a watched device, a
// built-in drawing or a submap) as one property tree, the object tree. Its
// first six children hold the keys, the type, the position, the status word
// and the name; behind them stands the plug-in's proxy-object tree (the
// component) or the attribute group of a built-in drawing.
//
// Every node of an object tree is guarded by EngineLock. A plug-in object
// owns its proxy object in the plug-in: it is created and freed on the
// plug-in's module thread, which may itself wait for EngineLock, so objects
// are built and destroyed without holding it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/eventsource.h"
#include "platform/archive.h"
#include "platform/types.h"

class CProperty;
class CValue;
class CModule;
class CMapDoc;
class CSubmap;
struct RecordShape;

// Windows' 0x00BBGGRR colour word.
using COLORREF = plat::DWORD;
inline constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>(r & 0xFF) | static_cast<COLORREF>(g & 0xFF) << 8 |
           static_cast<COLORREF>(b & 0xFF) << 16;
}

// Where an object's own window was when it last closed; stored byte for byte
// in the workspace files, so it keeps its 44 bytes.
struct WINDOWPLACEMENT {
    plat::DWORD length;
    plat::DWORD flags;
    plat::DWORD showCmd;
    plat::LONG ptMinPosition[2];
    plat::LONG ptMaxPosition[2];
    plat::LONG rcNormalPosition[4];
};
static_assert(sizeof(WINDOWPLACEMENT) == 44);

// A window that shows one map object. When the object goes while the window
// is open, the window is told once and must forget the object at once: it
// closes later, and must not touch the object then.
class IObjectWindow {
public:
    virtual ~IObjectWindow() = default;
    virtual void OnObjectGone() = 0;
};

// The fixed children of an object tree (ids equal positions).
enum MapObjectChild : plat::DWORD {
    MO_KEYS = 0, // (own submap key << 16) | parent key
    MO_TYPE = 1, // (module id << 16) | item index
    MO_X = 2,
    MO_Y = 3,
    MO_STATUS = 4, // low 10 bits: the status level
    MO_NAME = 5,
    MO_FIXED_COUNT = 6,
};

inline constexpr plat::WORD kSubmapItem = 0;
inline constexpr plat::WORD kUnknownItem = 1;
inline constexpr plat::WORD kNoParentKey = 0xFFFF;
inline constexpr plat::DWORD kRootObjectId = 4;
inline constexpr plat::DWORD kStatusLevelMask = 0x3FF;
// Items of the static module.
enum StaticItem : plat::WORD {
    STATIC_TEXT = 0,
    STATIC_BITMAP = 1,
    STATIC_CONNECTION = 3,
    STATIC_ELLIPSE = 5,
    STATIC_LINE = 6,
    STATIC_POLYLINE = 7,
};
// Group children carry ids 0x20000 | position; component nodes 0x10000 | n.
inline constexpr plat::DWORD kGroupIdBase = 0x20000;
// Display modes: the two low flag bits of a node.
inline constexpr plat::DWORD kDisplayMask = 3;
inline constexpr plat::DWORD kDisplayHidden = 0, kDisplayReadOnly = 1, kDisplayEditable = 2;

// The category of a type: 1 connections, 2 the other static items, 4 the rest.
int CategoryOfType(plat::WORD module, plat::WORD item);
// The colour of a status word's level.
COLORREF StatusColor(plat::DWORD status);

// The same readers on a bare object tree (a record not yet an object); each
// gives 1 with the value, or 0 leaving it untouched.
int GetTreeType(const CProperty* tree, plat::WORD& module, plat::WORD& item);
int GetTreeId(const CProperty* tree, plat::DWORD& id);
int GetTreeParentKey(const CProperty* tree, plat::WORD& key);
int GetTreeSubmapKey(const CProperty* tree, plat::WORD& key);
int GetTreeX(const CProperty* tree, int& x);
int GetTreeY(const CProperty* tree, int& y);
int GetTreeStatus(const CProperty* tree, plat::DWORD& status);
int GetTreeName(const CProperty* tree, std::string& name);
int GetTreeCategory(const CProperty* tree);
bool IsSubmapTree(const CProperty* tree);
// The child with that id: the one at the position equal to the id when its
// id matches, else the first with that id; null when none.
CProperty* FindChildById(const CProperty* tree, plat::DWORD id);

// ASCII upper case; other bytes (UTF-8) stay.
std::string UpperAscii(const std::string& text);
// The text of a node's name, empty without one.
std::string NodeName(const CProperty* node);
// Text values: 1 with the text when the node holds one.
int GetNodeText(const CProperty* node, std::string& text);
int GetNodeInt(const CProperty* node, int& value);

// Tree helpers.
CProperty* SearchPropertyByName(const CProperty* tree, const std::string& upperName, int recursive);
int GetPropertyPath(const CProperty* target, const CProperty* root, std::string& path);
CProperty* GetPropertyByPath(const CProperty* root, const std::string& path);
int SyncPropertyTree(CProperty* destination, const CProperty* source);
// Copies, position by position, values into destination nodes that are
// editable (or all with force) and hold the same syntax.
int CopyPropertyValues(CProperty* destination, const CProperty* source, int force);

// Values of the static attribute groups.
std::string FormatColor(COLORREF color);
// Reads "RGB(r, g, b)" in any case; parts clamp to 0..255; 0 when fewer than
// three numbers are found.
int ParseColor(const std::string& text, COLORREF& color);
// The bracketed style text and its bits (1 normal, 2 bold, 8 italic, 0x10
// underline, 0x20 strikeout).
std::string NormaliseFontStyle(const std::string& text, plat::DWORD& bits);

class CMapObject : public IMapObject {
public:
    explicit CMapObject(CMapDoc* document);
    ~CMapObject() override;
    CMapObject(const CMapObject&) = delete;
    CMapObject& operator=(const CMapObject&) = delete;
    // A map's objects are made and freed by the thousand: their memory
    // comes from pools (maps/objectmemory.h).
    static void* operator new(size_t size);
    static void operator delete(void* p) noexcept;

    int Create(plat::WORD module, plat::WORD item);
    int LoadFromTree(const CProperty* tree);
    // Takes a tree just read from a record, of that type, as the object's
    // own tree when it is the very tree LoadFromTree would build from it
    // (shape tells what the record held); then tree becomes null. False
    // leaves tree and the object as they were. Calls the plug-in (so must
    // not hold the lock) exactly when CreationCallsPlugIn says so (given as
    // callsPlugIn, 0 or 1, where the caller knows it; -1 asks).
    bool AdoptTree(CProperty*& tree, const RecordShape& shape, plat::WORD module, plat::WORD item,
                   int callsPlugIn = -1);
    // Whether AdoptTree takes a tree of that shape and module with the
    // plug-in making the component: then the stored component need not be
    // built, its values being copied from the record itself.
    bool ComponentFromPlugIn(const RecordShape& shape, plat::WORD module) const;
    // Whether making an object of that type calls its plug-in (whose
    // thread may want the engine lock meanwhile).
    bool CreationCallsPlugIn(plat::WORD module) const;
    int UpdateFromTree(const CProperty* tree);
    int Activate();
    int SetProperty(CProperty* property, const CValue* value, int skip);

    // Fixed children.
    int GetId(plat::DWORD& id) const;
    int SetId(plat::DWORD id);
    int GetParentKey(plat::WORD& key) const;
    int SetParentKey(plat::WORD key);
    int GetSubmapKey(plat::WORD& key) const override;
    int SetSubmapKey(plat::WORD key);
    int SetParentSubmap(const CSubmap* submap);
    int GetType(plat::WORD& module, plat::WORD& item) const;
    int SetType(plat::WORD module, plat::WORD item);
    int GetModuleId(plat::WORD& module) const override;
    int GetX(int& x) const;
    int SetX(int x);
    int GetY(int& y) const;
    int SetY(int y);
    int GetStatus(plat::DWORD& status) const;
    int SetStatus(plat::DWORD status);
    // The status word's low 10 bits := level; 1 when the word changed.
    // had, if given, says whether the object has a status word at all.
    int SetStatusLevel(plat::DWORD level, bool* had = nullptr);
    int GetName(std::string& name) const;
    std::string GetName() const override;
    int SetName(const std::string& name);
    int GetWidth(int& width) const;
    int SetWidth(int width);
    int GetHeight(int& height) const;
    int SetHeight(int height);
    int GetCategory() const;
    int IsSubmap() const override;
    bool IsStaticObject() const;
    COLORREF GetStatusColor() const;

    // Submaps only; a plain object has no children.
    int GetFirstChildPosition(int category, Position& position) const override;
    int GetNextChild(Position& position, plat::WORD& index, IMapObject*& child) const override;

    virtual int AddProperty(CProperty* parent);
    // Storing writes the object record; loading does nothing here.
    virtual int SerializeRecord(plat::CArchive& ar, plat::DWORD* newId, int mode);

    CProperty* GetPropertyByPath(const std::string& path) const;

    // Under EngineLock: what an activation needs, read from the live object.
    // 1 when the object has a proxy object and its plug-in an entry point.
    int GetActivation(void*& handle, plat::DWORD& cookie, void*& entry) const;

    // The attribute groups of the static module.
    int GetTextInfo(std::string& face, plat::DWORD& style, int& size, COLORREF& color,
                    std::string& summary);
    int GetBitmapInfo(std::string& path, int& transparent, int& width, int& height);
    int GetEllipseInfo(int& lineWidth, COLORREF& color, int& width, int& height,
                       std::string& summary);
    int GetLineInfo(int& lineWidth, COLORREF& color, std::vector<std::pair<int, int>>& nodes,
                    plat::DWORD& head, plat::DWORD& tail, int& count, std::string& summary);
    int SetFontProperties(const std::string& face, plat::DWORD style, int size, COLORREF color);
    int SetBitmapProperties(const std::string& file, const std::string& location, int transparent,
                            int width, int height);
    int SetGeometry(const std::vector<std::pair<int, int>>& points);
    int AddNode(int x, int y);
    int RefreshSummary();

    CProperty* GetRoot() const { return m_pRoot; }
    // Where the root pointer lies, for fetching it ahead without reading it.
    const void* RootSlot() const { return &m_pRoot; }
    CProperty* GetGroup() const { return m_pGroup; }
    CProperty* GetComponent() const { return m_pComponent; }
    void* GetObjectHandle() const { return m_hObject; }
    CMapDoc* GetDocument() const { return m_pDoc; }
    // Whether the object holds a usage count of its module.
    bool HoldsModuleReference() const { return m_bModuleRef; }

    // Kept for the views and trees; the object only initialises them.
    void* m_hMapTreeItem = nullptr;
    void* m_hEventTreeItem = nullptr;
    IObjectWindow* m_pObjectWnd = nullptr;
    WINDOWPLACEMENT m_WindowPlacement{};
    void* m_pGraphic = nullptr;

protected:
    // The fixed children never move once Create made them.
    CProperty* Fixed(plat::DWORD id) const {
        return id < MO_FIXED_COUNT && m_pFixed[id] != nullptr ? m_pFixed[id]
                                                              : FindChildById(m_pRoot, id);
    }
    int FixedInt(plat::DWORD id, int& value) const;
    // The module's record, for a plug-in module; null otherwise.
    CModule* FindModuleRecord(plat::WORD module) const;
    void CreateComponent(plat::WORD module, plat::WORD item);
    void LoadComponent(const CProperty* tree, plat::WORD module);
    // summary 0 leaves the summary to a load that follows at once.
    int CreateGroup(plat::WORD item, int summary = 1);
    int LoadGroup(const CProperty* tree);
    // Whether the shape's nodes from at on are an attribute group of that
    // item as LoadGroup leaves it (before its summary), and all that follows.
    static bool GroupShapeMatches(const RecordShape& shape, size_t at, plat::WORD item);
    // For such a group: true when RefreshSummary would change nothing in
    // the tree built from it (its texts already normal, its summary the one
    // it would get); false when it may.
    static bool GroupSummaryKept(const RecordShape& shape, size_t at, plat::WORD item);
    int SetGroupProperty(plat::DWORD low, const CValue* value);
    int ChangeNodeCount(const CValue* value);
    CProperty* GroupChild(plat::DWORD position) const;

    CProperty* m_pRoot = nullptr;
    CProperty* m_pGroup = nullptr;
    CProperty* m_pComponent = nullptr;
    int m_nGroupIndex = -1;
    int m_nComponentIndex = -1;
    CMapDoc* m_pDoc;
    void* m_hObject = nullptr;
    bool m_bModuleRef = false;
    bool m_bLoading = false; // inside LoadFromTree
    // The object's record as the last store wrote it, made from m_pRoot when
    // its tree's change mark was m_recordMark (0: none kept). Used and
    // replaced only under the document's lock.
    std::string m_record;
    plat::ULONGLONG m_recordMark = 0;
    const CProperty* m_recordRoot = nullptr;
    CProperty* m_pFixed[MO_FIXED_COUNT] = {};
};
