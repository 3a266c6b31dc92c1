#pragma once
// A window as GTK draws it, into an image of its own: other test windows on
// the shared display cannot cover it. Needs GTK 3's headers and library.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <wx/image.h>
#include <wx/window.h>

#include "testing/wxtest.h"

namespace hvtest {

// A GTK widget (a popup menu, a native dialog) laid over `face`.
inline wxImage GtkWidgetScreenshot(GtkWidget* widget, const wxColour& face, wxSize size) {
    // GTK draws only what is mapped and has its size settled, and leaves
    // cleared backgrounds transparent: settle the sizes and try until
    // something is drawn, then lay the picture over the window colour.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.x, size.y);
    auto drawn = [&] {
        if (!gtk_widget_get_mapped(widget))
            return false;
        gtk_container_check_resize(GTK_CONTAINER(gtk_widget_get_toplevel(widget)));
        cairo_t* cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        gtk_widget_draw(widget, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x)
                if (data[y * stride + x * 4 + 3] != 0)
                    return true;
        return false;
    };
    EXPECT_TRUE(WaitFor(drawn)) << "GTK drew nothing";
    wxImage img(size.x, size.y);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            // Premultiplied B, G, R, A.
            const unsigned char* p = data + y * stride + x * 4;
            auto over = [&](int c, int bg) { return c + bg * (255 - p[3]) / 255; };
            img.SetRGB(x, y, over(p[2], face.Red()), over(p[1], face.Green()),
                       over(p[0], face.Blue()));
        }
    cairo_surface_destroy(surface);
    return img;
}

inline wxImage GtkScreenshot(wxWindow* window) {
    return GtkWidgetScreenshot(static_cast<GtkWidget*>(window->GetHandle()),
                               window->GetBackgroundColour(), window->GetSize());
}

} // namespace hvtest
