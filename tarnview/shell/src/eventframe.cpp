// An event log file opened with File Open: its document and its frame,
// whose one view lists the log's records and never writes to the file.
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "app.h"
#include "eventviewui.h"
#include "mainframe.h"

bool CEventFileViewDoc::OnOpenDocument(const std::string& path) {
    if (m_pView == nullptr || !m_pView->Model().OpenLogFile(path))
        return false;
    m_strPath = path;
    m_pView->SetViewerName(path);
    // An empty log opens too: the count only decides what is listed.
    m_pView->Model().ReloadFromCache();
    m_pView->Flush();
    return true;
}

void CEventFileViewDoc::OnCloseDocument() {
    if (m_pView == nullptr)
        return;
    m_pView->Model().CloseCache();
    m_pView->SetViewerName("");
}

CEventViewFrame::CEventViewFrame(wxAuiMDIParentFrame* parent, const std::string& title)
    : CAuiChildFrame(parent, wxID_ANY, wxString::FromUTF8(title)),
      m_pView(new CEventView(this, wxID_ANY)), m_doc(m_pView) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pView, 1, wxEXPAND);
    SetSizer(sizer);
}

CEventViewFrame::~CEventViewFrame() {
    m_doc.OnCloseDocument();
}

bool OpenEventLogDocument(const std::string& path, bool tell) {
    CMainFrame* main = MainFrame();
    if (main == nullptr)
        return false;
    auto* frame = new CEventViewFrame(main, path);
    if (!frame->GetDocument().OnOpenDocument(path)) {
        frame->Destroy();
        if (tell)
            wxMessageBox(wxString::FromUTF8("Failed to open document.\n" + path), "Tarnview Dezo",
                         wxOK | wxICON_EXCLAMATION, main);
        return false;
    }
    frame->Layout();
    frame->Show();
    frame->Activate();
    main->SetStatusText("Ready");
    return true;
}
