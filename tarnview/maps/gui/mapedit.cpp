// Map edits with windows: clipboard, adding with the graphic, image and
// text objects.
#include "maps/mapedit.h"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/fontdlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <optional>

#include "engine/moduleids.h"
#include "engine/modulemng.h"
#include "maps/editing.h"
#include "maps/mapdoc.h"
#include "maps/mapview.h"
#include "treeval/property.h"
#include "treeval/value.h"

namespace maps {

using plat::BYTE;
using plat::DWORD;
using plat::WORD;

void IMapEditHost::ShowWarning(const std::string& text) {
    wxMessageBox(wxString::FromUTF8(text), wxTheApp ? wxTheApp->GetAppDisplayName() : "",
                 wxOK | wxICON_WARNING);
}

// Copying, pasting and the test before a paste all take their format from here, so they agree on
// one clipboard entry.
wxDataFormat MapObjectFormat() {
    return wxDataFormat(kMapObjectFormat);
}

wxDataFormat ComponentFormat() {
    return wxDataFormat(kComponentFormat);
}

namespace {

// "Ready" and the normal cursor again however the operation ends.
class StatusScope {
public:
    // A null host is accepted; the operation then shows only the busy cursor.
    StatusScope(IMapHost* host, const char* text) : m_pHost(host) {
        if (m_pHost)
            m_pHost->SetStatusText(text);
    }
    ~StatusScope() {
        if (m_pHost)
            m_pHost->SetStatusText("Ready");
    }
    // A copied scope would write "Ready" at its own end, while the operation it came from still
    // runs.
    StatusScope(const StatusScope&) = delete;
    StatusScope& operator=(const StatusScope&) = delete;

private:
    // Set back after the destructor's body has run, as members go last, so the status text changes
    // before the cursor does.
    wxBusyCursor m_wait;
    // Not owned; the host has to outlive the scope.
    IMapHost* m_pHost;
};

// Built at the first call, so a runner can be installed at any moment, however early. Until then
// it is empty, which Run checks for.
DialogRunner& Runner() {
    static DialogRunner runner;
    return runner;
}

// An installed runner takes the place of ShowModal, and its return value counts as the dialog's
// answer. It must return wxID_OK for ChooseFont and ChooseBitmapFile to go on, and they then read
// the choice from the dialog itself.
int Run(wxDialog& dialog) {
    return Runner() ? Runner()(dialog) : dialog.ShowModal();
}

// The component dragged inside this process, empty between drags. It is one slot, so a second
// BeginComponentDrag replaces the first.
std::optional<ComponentDrop>& LocalDrag() {
    static std::optional<ComponentDrop> drag;
    return drag;
}

} // namespace

// Every caller gets the same object, so a change made through the reference is seen by all of
// them.
DrawingTools& SharedDrawingTools() {
    static DrawingTools tools;
    return tools;
}

// An empty runner brings the real dialogs back, because Run tests the stored one at each call.
void SetDialogRunner(DialogRunner runner) {
    Runner() = std::move(runner);
}

// Keeps its own copy, so the caller's drop need not live as long as the drag.
void BeginComponentDrag(const ComponentDrop& drop) {
    LocalDrag() = drop;
}

void EndComponentDrag() {
    LocalDrag().reset();
}

// The pointer leads into the stored drag and is dead after EndComponentDrag, so use it at once and
// do not keep it. Null means that no drag was begun here.
const ComponentDrop* LocalComponentDrag() {
    return LocalDrag() ? &*LocalDrag() : nullptr;
}

// Changes the map's data first and shows the result second: AddComponentLocal sets the id that
// ShowAddedObject needs. If the first step fails, nothing is shown and 0 comes back.
int AddComponentToSubmap(IMapHost* host, CSubmap* submap, WORD module, WORD item, int x, int y,
                         DWORD& id, int activate) {
    if (!AddComponentLocal(submap, module, item, x, y, id, activate))
        return 0;
    ShowAddedObject(host, submap, x, y, id);
    return 1;
}

int CopyMapObject(IMapHost* host, DWORD id, CSubmap* submap) {
    // Low 16 bits of 0 mean the submap itself, not a child: 0x00010000 is refused, 0x00010004 goes
    // on.
    if ((id & 0xFFFF) == 0)
        return 0;
    StatusScope status(host, "Copying...");
    // The bytes are made before the clipboard is touched, so an object that yields none leaves the
    // clipboard's content as it was.
    std::vector<BYTE> bytes = MapObjectBytes(submap, id);
    if (bytes.empty())
        return 0;
    wxClipboardLocker clipboard;
    if (!clipboard)
        return 0;
    auto* data = new wxCustomDataObject(MapObjectFormat());
    data->SetData(bytes.size(), bytes.data());
    // The clipboard takes the data object, also when it refuses it.
    return wxTheClipboard->SetData(data) ? 1 : 0;
}

// Looks only at the formats on offer and does not read the data, so a paste can still fail after a
// true. A clipboard that cannot be opened counts as holding nothing.
bool ClipboardHasMapObject() {
    wxClipboardLocker clipboard;
    return !!clipboard && wxTheClipboard->IsSupported(MapObjectFormat());
}

int PasteMapObject(IMapHost* host, CSubmap* submap) {
    if (submap == nullptr)
        return 0;
    StatusScope status(host, "Pasting...");
    wxCustomDataObject data(MapObjectFormat());
    {
        // The lock lasts for this block only. GetData has filled the local data object by its end,
        // so building the object below does not keep other programs from the clipboard.
        wxClipboardLocker clipboard;
        if (!clipboard || !wxTheClipboard->IsSupported(MapObjectFormat()) ||
            !wxTheClipboard->GetData(data))
            return 0;
    }
    // No return stands between here and HideProgress, so the progress display is taken down after
    // a failed paste too.
    if (host)
        host->ShowProgress("Pasting", 0, 100);
    DWORD id = 0;
    const int pasted =
        PasteMapObjectBytes(submap, static_cast<const BYTE*>(data.GetData()), data.GetSize(), id);
    if (pasted) {
        // Runs only after a successful paste, and before the object is shown or reported to the
        // host.
        CMapDoc* doc = submap->GetDocument();
        if (doc != nullptr && doc->GetModuleManager() != nullptr)
            doc->GetModuleManager()->RunActivationQueues();
        if (OpenViewOf(submap) != nullptr) {
            ShowAddedObject(host, submap, 0, 0, id);
        } else if (host) {
            // With no open view there is nothing to show; the host is told of the new object
            // directly, by its id and the key of the submap that holds it.
            WORD key = 0;
            submap->GetSubmapKey(key);
            host->AddEventSource(submap, id, key);
        }
    }
    if (host)
        host->HideProgress();
    return pasted;
}

// Turns the key into a submap and its open view, then leaves the work to ApplyMapObjectProperty. A
// closed map gives a null view, which is accepted there.
int SetMapObjectProperty(IMapHost* host, CMapDoc* document, WORD submapKey, DWORD id,
                         CProperty* property, const CValue* value) {
    CSubmap* submap = nullptr;
    if (document == nullptr || !document->LookupSubmap(submapKey, submap) || submap == nullptr)
        return 0;
    return ApplyMapObjectProperty(host, submap, id, property, value, OpenViewOf(submap));
}

// Low 16 bits of the id choose the target: a child, or at 0 the submap itself. With a null
// property or value nothing is written and the result stays 1, yet the document is marked modified
// and the displays are refreshed. The refresh does not depend on the write's result either.
int ApplyMapObjectProperty(IMapHost* host, CSubmap* submap, DWORD id, CProperty* property,
                           const CValue* value, CMapView* view) {
    if (submap == nullptr)
        return 0;
    CMapDoc* doc = submap->GetDocument();
    if (doc != nullptr)
        doc->SetModifiedFlag();
    int result = 1;
    if ((id & 0xFFFF) != 0) {
        if (property != nullptr && value != nullptr)
            result = submap->SetPropertyOfChild(id, property, value, 0);
        if (view != nullptr)
            view->OnObjectChanged(id);
    } else {
        if (property != nullptr && value != nullptr)
            result = submap->SetProperty(property, value, 0);
        if (view != nullptr) {
            if (view->onTitleChanged)
                view->onTitleChanged(submap->GetName());
            // The pane is asked for the selected object, not for the submap just changed, so an
            // edit of the map does not switch what the pane shows.
            if (view->onShowProperties)
                view->onShowProperties(view->GetSelectedObject());
        }
        WORD parentKey = 0;
        DWORD ownId = 0;
        // Only a submap inside another one goes on: its name also appears in the parent map, where
        // it is an ordinary child known by its own id.
        if (submap->GetParentKey(parentKey) && submap->GetId(ownId)) {
            if (host != nullptr)
                host->UpdateObjectName(ownId, parentKey);
            CSubmap* parent = nullptr;
            // Its graphic in the parent map shows the new name (and its
            // properties there, when it is selected).
            if (doc != nullptr && doc->LookupSubmap(parentKey, parent))
                if (CMapView* parentView = OpenViewOf(parent))
                    parentView->OnObjectChanged(ownId);
        }
    }
    if (doc != nullptr)
        doc->SetModifiedFlag();
    return result;
}

// Writes to the choice only after an accepted dialog with a usable font; otherwise it returns 0
// and the choice stays as it was.
int ChooseFont(wxWindow* parent, FontChoice& choice) {
    wxFontData data;
    data.EnableEffects(true);
    wxFontDialog dialog(parent, data);
    if (Run(dialog) != wxID_OK)
        return 0;
    const wxFontData& chosen = dialog.GetFontData();
    const wxFont font = chosen.GetChosenFont();
    if (!font.IsOk())
        return 0;
    choice.face = font.GetFaceName().utf8_string();
    // Weight 700 gives 3, other weights 1. The additions below use separate bits, so sums stay
    // distinct: bold, italic and underlined is 3 + 8 + 16 = 27, plain strikethrough is 1 + 32 =
    // 33.
    choice.style = font.GetNumericWeight() == 700 ? 3 : 1;
    if (font.GetStyle() == wxFONTSTYLE_ITALIC)
        choice.style += 8;
    if (font.GetUnderlined())
        choice.style += 0x10;
    if (font.GetStrikethrough())
        choice.style += 0x20;
    choice.size = font.GetPointSize();
    const wxColour c = chosen.GetColour();
    choice.colour = c.IsOk() ? RGB(c.Red(), c.Green(), c.Blue()) : 0;
    return 1;
}

int ChooseBitmapFile(wxWindow* parent, const std::string& initialFolder, std::string& file,
                     std::string& folder) {
    wxFileDialog dialog(parent, "Open Bitmap File", wxString::FromUTF8(initialFolder), "",
                        "Image Files (*.bmp;*.dib;*.jpg;*.jpeg)|*.bmp;*.dib;*.jpg;*.jpeg|"
                        "All Files (*.*)|*",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (Run(dialog) != wxID_OK)
        return 0;
    const std::string path = dialog.GetPath().utf8_string();
    // The folder keeps its final slash, so folder + file is the path again: "/maps/img/a.bmp"
    // becomes "a.bmp" and "/maps/img/". A path with no slash, or with nothing after it, is refused
    // before either output is written.
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || slash + 1 == path.size())
        return 0;
    file = path.substr(slash + 1);
    folder = path.substr(0, slash + 1);
    return 1;
}

namespace {

// A new static object of `item` at (0, 0), without activation, filled by
// `fill`; its window (if open) rebuilds and selects it.
int AddStaticObject(IMapHost* host, CSubmap* submap, WORD item,
                    const std::function<void(CMapObject*)>& fill) {
    DWORD id = 0;
    CMapView* view = OpenViewOf(submap);
    // An open view adds the object itself; without one it goes straight into the submap. The final
    // 0 asks for no activation in both cases.
    const int added = view != nullptr
                          ? view->AddComponent(kStaticModuleId, item, 0, 0, id, 0)
                          : AddComponentLocal(submap, kStaticModuleId, item, 0, 0, id, 0);
    CMapObject* object = nullptr;
    if (!added || id == 0 || !submap->LookupChild(object, id) || object == nullptr)
        return 0;
    // Filling comes first, so that the summary and then the view's rebuilt graphic are made from
    // the chosen properties and not from the empty object.
    fill(object);
    object->RefreshSummary();
    if (view != nullptr) {
        view->OnObjectChanged(id);
        view->SelectObject(id);
    }
    (void)host;
    return 1;
}

} // namespace

// The file is chosen before the object exists, so a cancelled dialog leaves the map unchanged and
// there is nothing to undo.
int AddImageObject(IMapHost* host, CSubmap* submap, wxWindow* parent) {
    if (submap == nullptr)
        return 0;
    std::string file, folder;
    if (!ChooseBitmapFile(parent, std::string(), file, folder))
        return 0;
    return AddStaticObject(host, submap, STATIC_BITMAP, [&](CMapObject* object) {
        object->SetBitmapProperties(file, folder, 0, 0, 0);
    });
}

int AddTextObject(IMapHost* host, CSubmap* submap, wxWindow* parent) {
    if (submap == nullptr)
        return 0;
    FontChoice font;
    if (!ChooseFont(parent, font))
        return 0;
    // The lambda may hold the font by reference because AddStaticObject calls it before returning
    // and does not keep it.
    return AddStaticObject(host, submap, STATIC_TEXT, [&](CMapObject* object) {
        object->SetFontProperties(font.face, font.style, font.size, font.colour);
    });
}

} // namespace maps
