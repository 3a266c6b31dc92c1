#pragma once
// Map edits with windows: the clipboard and drag formats, adding a
// component with its graphic, copy and paste through the clipboard, the
// image and text objects with their font and file choosers.
#include <wx/dataobj.h>

#include <functional>
#include <string>

#include "maps/editrules.h"
#include "maps/maphost.h"
#include "maps/mapobject.h"

class wxDialog;
class wxMenu;
class wxWindow;
class CMapDoc;
class CProperty;
class CValue;

namespace maps {

class CMapView;

// What editing needs of the main frame beyond IMapHost. The main frame
// implements it beside IMapHost (views find it with a dynamic_cast); every
// call has a harmless default.
class HV_EXPORT IMapEditHost {
public:
    virtual ~IMapEditHost() = default;
    // A new "&Add" popup of the loaded modules (built per use; the caller
    // owns it), or null.
    virtual wxMenu* CreateAddMenu() { return nullptr; }
    // The Add table's entry of a component command: (module << 16) | item,
    // or kNoComponent.
    virtual plat::DWORD GetComponentEntry(int /*command*/) { return kNoComponent; }
    virtual void OpenMapWindow(CSubmap* /*submap*/) {}
    // The options' "Map" page in a properties dialog.
    virtual void ShowMapProperties() {}
    // The Find dialog on this view.
    virtual void FindInMap(CMapView* /*view*/) {}
    // The discovery wizard on the view's selected object, which has a
    // results table with rows.
    virtual void RunDiscoveryWizard(CMapView* /*view*/) {}
    virtual void ShowWarning(const std::string& text);
};

// The program's one pair of drawing tools, shared by every map view.
HV_EXPORT DrawingTools& SharedDrawingTools();

// The registered formats.
inline constexpr const char* kMapObjectFormat = "Tarnview Map Object 1.0";
inline constexpr const char* kComponentFormat = "Tarnview Component 1.0";
HV_EXPORT wxDataFormat MapObjectFormat();
HV_EXPORT wxDataFormat ComponentFormat();

// Adds a component to a local submap (see AddComponentLocal) and announces
// it (ShowAddedObject: event source, graphic centred on (x, y),
// selection). 1 with the id; 0 with id 0 when no object was made.
HV_EXPORT int AddComponentToSubmap(IMapHost* host, CSubmap* submap, plat::WORD module,
                                   plat::WORD item, int x, int y, plat::DWORD& id, int activate);
// Puts object `id` of the submap on the clipboard. 1 when it is there.
HV_EXPORT int CopyMapObject(IMapHost* host, plat::DWORD id, CSubmap* submap);
// Pastes the clipboard's map object into the submap; its window (if open)
// shows it centred on its stored position. 1 when an object was added.
HV_EXPORT int PasteMapObject(IMapHost* host, CSubmap* submap);
// Whether the clipboard offers a map object.
HV_EXPORT bool ClipboardHasMapObject();

// Sets a property of child `id` of the submap with key `submapKey` (of the
// submap itself when id's low word is 0) in a local workspace, and shows
// the change (ApplyMapObjectProperty with the submap's open view).
HV_EXPORT int SetMapObjectProperty(IMapHost* host, CMapDoc* document, plat::WORD submapKey,
                                   plat::DWORD id, CProperty* property, const CValue* value);
// Marks the document modified, sets the property when one is given, and
// brings the view (may be null), the window title, the parent map's view
// and the workspace bar up to date.
HV_EXPORT int ApplyMapObjectProperty(IMapHost* host, CSubmap* submap, plat::DWORD id,
                                     CProperty* property, const CValue* value, CMapView* view);

// The font of a new text object.
struct FontChoice {
    std::string face;
    plat::DWORD style = 1; // 1 normal, +2 bold, +8 italic, +0x10 underline, +0x20 strikeout
    int size = 0;          // points
    COLORREF colour = 0;
};
HV_EXPORT int ChooseFont(wxWindow* parent, FontChoice& choice);
// The file of a new bitmap object: its name and its folder (with the
// trailing separator).
HV_EXPORT int ChooseBitmapFile(wxWindow* parent, const std::string& initialFolder,
                               std::string& file, std::string& folder);
// Runs a chooser's dialog in place of ShowModal (tests); null restores it.
using DialogRunner = std::function<int(wxDialog&)>;
HV_EXPORT void SetDialogRunner(DialogRunner runner);

// A new image or text object at (0, 0) of the submap, filled from the
// chooser. 1 when an object was added.
HV_EXPORT int AddImageObject(IMapHost* host, CSubmap* submap, wxWindow* parent);
HV_EXPORT int AddTextObject(IMapHost* host, CSubmap* submap, wxWindow* parent);

// A component drag that started in this program: its block, so that a map
// view under the mouse can draw its image. Another program's drag draws
// none.
HV_EXPORT void BeginComponentDrag(const ComponentDrop& drop);
HV_EXPORT void EndComponentDrag();
HV_EXPORT const ComponentDrop* LocalComponentDrag();

} // namespace maps
