// The tarnview program: wxWidgets' application around the shell's start-up.
#include <cstdlib>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/image.h>
#include <wx/stdpaths.h>
#include <wx/uilocale.h>

#include <pango/pangocairo.h>

#include "a11ybus.h"
#include "app.h"
#include "guipump/guipump.h"

class CTarnviewApp : public wxApp {
public:
    bool Initialize(int& argc, wxChar** argv) override {
        // Where no accessibility bus can be reached, GTK's bridge would fork
        // the program to run a missing dbus-launch: it is left out of this
        // start (before any thread runs, as it changes the environment).
        shell::BridgeStartChoice bridge;
        // GDK opens OpenGL at display start to choose visuals for GL drawing
        // (loading Mesa and LLVM, a third of a bare start), which this program
        // never does: it is left out unless the user asked for a GL mode.
        // Like the bridge's variable it is taken away again once GTK runs, so
        // programs started from this one choose for themselves.
        const bool glLeftOut = getenv("GDK_GL") == nullptr && setenv("GDK_GL", "disable", 1) == 0;
        // The default font map starts fontconfig's set-up (reading its
        // configuration and font lists) in a thread of its own, and the
        // first text measured waits for it: begun here, it runs while GTK
        // starts and loads its theme, not after. It is the map GTK uses.
        pango_cairo_font_map_get_default();
        const bool ok = wxApp::Initialize(argc, argv);
        // Set last, taken away first: the other variable stays the
        // environment's last when it goes.
        if (glLeftOut)
            unsetenv("GDK_GL");
        bridge.Finish();
        return ok;
    }
    wxLayoutDirection GetLayoutDirection() const override {
        // The program keeps the C user-interface locale (its texts are its
        // own), whose direction is left to right. wxWidgets would find that
        // out by building its whole language table at the first window.
        if (wxUILocale::GetCurrent().GetName() == "C")
            return wxLayout_LeftToRight;
        return wxApp::GetLayoutDirection();
    }
    bool OnInit() override {
        if (!wxApp::OnInit())
            return false;
        wxInitAllImageHandlers();
        // Workers reach the windows through the GUI thread's message queue.
        plat::guipump::InstallGuiPump();
        SetAppName("tarnview");
        SetAppDisplayName("Tarnview Dezo");
        return Application().InitInstance(wxStandardPaths::Get().GetExecutablePath().utf8_string(),
                                          m_file, m_splash);
    }
    int OnExit() override {
        Application().ExitInstance();
        plat::guipump::RemoveGuiPump();
        return wxApp::OnExit();
    }
    void OnInitCmdLine(wxCmdLineParser& parser) override {
        wxApp::OnInitCmdLine(parser);
        parser.AddSwitch("", "nosplash", "start without the splash window");
        parser.AddParam("workspace or event log file", wxCMD_LINE_VAL_STRING,
                        wxCMD_LINE_PARAM_OPTIONAL);
    }
    bool OnCmdLineParsed(wxCmdLineParser& parser) override {
        m_splash = !parser.Found("nosplash");
        if (parser.GetParamCount() > 0)
            m_file = parser.GetParam(0).utf8_string();
        return wxApp::OnCmdLineParsed(parser);
    }

private:
    std::string m_file;
    bool m_splash = true;
};

wxIMPLEMENT_APP(CTarnviewApp);
