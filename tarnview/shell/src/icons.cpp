#include "icons.h"

#include "ids.h"

#include <wx/dcmemory.h>
#include <wx/font.h>

wxBitmap MakeGlyphIcon(const wxColour& tile, const wxString& glyph, int size) {
    wxImage image(size, size);
    image.InitAlpha();
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            image.SetAlpha(x, y, 0);
    wxBitmap bmp(size, size, 24);
    {
        wxMemoryDC dc(bmp);
        dc.SetBackground(wxBrush(wxColour(255, 0, 255)));
        dc.Clear();
        dc.SetPen(wxPen(tile.ChangeLightness(60)));
        dc.SetBrush(wxBrush(tile));
        dc.DrawRoundedRectangle(0, 0, size, size, size / 5);
        wxFont f(wxFontInfo(size * 7 / 16).Bold().Family(wxFONTFAMILY_SWISS));
        dc.SetFont(f);
        dc.SetTextForeground(*wxWHITE);
        const wxSize ext = dc.GetTextExtent(glyph);
        dc.DrawText(glyph, (size - ext.x) / 2, (size - ext.y) / 2);
    }
    wxImage drawn = bmp.ConvertToImage();
    drawn.SetMaskColour(255, 0, 255);
    drawn.InitAlpha();
    return wxBitmap(drawn);
}

wxBitmap CommandIcon(int id) {
    const wxColour file(52, 101, 164), edit(78, 154, 6), graph(117, 80, 123), view(196, 160, 0),
        tools(204, 0, 0);
    switch (id) {
    case ID_FILE_NEW:
        return MakeGlyphIcon(file, "N");
    case ID_FILE_OPEN:
        return MakeGlyphIcon(file, "O");
    case ID_FILE_SAVE:
        return MakeGlyphIcon(file, "S");
    case ID_FILE_PRINT:
        return MakeGlyphIcon(file, "P");
    case ID_EDIT_CUT:
        return MakeGlyphIcon(edit, "X");
    case ID_EDIT_COPY:
        return MakeGlyphIcon(edit, "C");
    case ID_EDIT_PASTE:
        return MakeGlyphIcon(edit, "V");
    case ID_EDIT_FIND:
        return MakeGlyphIcon(edit, "F");
    case ID_GRAPH_LINE:
        return MakeGlyphIcon(graph, "/");
    case ID_GRAPH_POLYLINE:
        return MakeGlyphIcon(graph, "W");
    case ID_GRAPH_ELLIPSE:
        return MakeGlyphIcon(graph, "o");
    case ID_GRAPH_IMAGE:
        return MakeGlyphIcon(graph, "I");
    case ID_GRAPH_TEXT:
        return MakeGlyphIcon(graph, "T");
    case ID_GRAPH_TO_FRONT:
        return MakeGlyphIcon(graph, "F");
    case ID_GRAPH_TO_BACK:
        return MakeGlyphIcon(graph, "B");
    case ID_GRAPH_FORWARD:
        return MakeGlyphIcon(graph, "+");
    case ID_GRAPH_BACKWARD:
        return MakeGlyphIcon(graph, "-");
    case ID_VIEW_WORKSPACE:
        return MakeGlyphIcon(view, "W");
    case ID_VIEW_EVENTS:
        return MakeGlyphIcon(view, "E");
    case ID_VIEW_REPORT_EVENTS:
        return MakeGlyphIcon(view, "R");
    case ID_VIEW_MODULES:
        return MakeGlyphIcon(view, "M");
    case ID_VIEW_STATISTICS:
        return MakeGlyphIcon(view, "S");
    case ID_VIEW_PROPERTY_VIEW:
        return MakeGlyphIcon(view, "P");
    case ID_VIEW_PROPERTY_EDIT:
        return MakeGlyphIcon(view, "E");
    case ID_TOOLS_DISCOVERY:
        return MakeGlyphIcon(tools, "D");
    case ID_TOOLS_INSTALL_MODULE:
        return MakeGlyphIcon(tools, "+");
    case ID_TOOLS_REMOVE_MODULE:
        return MakeGlyphIcon(tools, "-");
    case ID_TOOLS_DESTROY_CONNECTION:
        return MakeGlyphIcon(tools, "x");
    default:
        return MakeGlyphIcon(*wxLIGHT_GREY, "?");
    }
}

wxBitmap ExplorerIcon(int index) {
    // 0 local; 1-3 engine states (3 also the module manager); 4-6 event
    // manager states; 6-8 mail; 9 viewers; 11 reports; 14-16 web; 17 statistics.
    static const struct {
        unsigned char r, g, b;
        const char* glyph;
    } kIcons[kExplorerIconCount] = {
        {52, 101, 164, "L"}, {85, 87, 83, "E"},  {78, 154, 6, "E"}, {117, 80, 123, "M"},
        {196, 160, 0, "E"},  {78, 154, 6, "E"},  {204, 0, 0, "M"},  {52, 101, 164, "@"},
        {204, 0, 0, "@"},    {206, 92, 0, "V"},  {85, 87, 83, "?"}, {92, 53, 102, "R"},
        {85, 87, 83, "?"},   {85, 87, 83, "?"},  {204, 0, 0, "W"},  {52, 101, 164, "W"},
        {78, 154, 6, "W"},   {32, 74, 135, "S"},
    };
    if (index < 0 || index >= kExplorerIconCount)
        index = 10;
    const auto& i = kIcons[index];
    return MakeGlyphIcon(wxColour(i.r, i.g, i.b), i.glyph);
}
