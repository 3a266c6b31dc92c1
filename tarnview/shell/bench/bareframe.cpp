// The reference of the start-up benchmark: a bare wxWidgets program that
// shows one frame of the main frame's size and runs until it is killed.
#include <wx/app.h>
#include <wx/frame.h>

class CBareApp : public wxApp {
public:
    bool OnInit() override {
        if (!wxApp::OnInit())
            return false;
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bare", wxDefaultPosition, wxSize(1024, 720));
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP(CBareApp);
