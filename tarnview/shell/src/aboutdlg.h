#pragma once
// The About box: a picture, the product's name and version, a link to its
// home page and the product lines.
#include <wx/dialog.h>

class CStaticBitmap;
class CStaticInfo;
class CStaticLink;

class CAboutDlg : public wxDialog {
public:
    enum {
        IDD = 100,
        IDC_BITMAP = 1158,
        IDC_TITLE = 1157,
        IDC_VERSION = 1171,
        IDC_LINK = 1172,
        IDC_INFO = 1192
    };
    explicit CAboutDlg(wxWindow* parent);
    int DoModal() { return ShowModal(); }
    CStaticInfo* GetTitleInfo() const { return m_pTitle; }
    CStaticLink* GetLink() const { return m_pLink; }

private:
    CStaticBitmap* m_pBitmap = nullptr;
    CStaticInfo* m_pTitle = nullptr;
    CStaticInfo* m_pVersion = nullptr;
    CStaticLink* m_pLink = nullptr;
    wxString m_strInfo;
};
