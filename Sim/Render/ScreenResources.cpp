#include "Sim/Render/ScreenResources.h"

#include <string>

// Fontconfig keeps its font caches for the life of the process and links their parts by
// encoded offsets, which LeakSanitizer cannot follow: it would report the caches as leaks in
// every sanitizer run. LeakSanitizer asks programs for these; other builds never call it.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier): the sanitizer's name
    return "leak:libfontconfig.so\n";
}

namespace sim::screen {

namespace {
// One font map for the process: it caches the fonts fontconfig found, and pango's maps are
// used from one thread, as the desktop is.
PangoFontMap* fontMap() {
    static PangoFontMap* const map = [] {
        PangoFontMap* made = pango_cairo_font_map_new();
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(made), 72);
        return made;
    }();
    return map;
}
}  // namespace

ContextRef makeTextContext() {
    ContextRef context(pango_font_map_create_context(fontMap()));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context.get(), options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context.get(), FALSE);
    return context;
}

LayoutRef makeTextLayout(PangoContext* context, std::string_view text, double pointSize, bool bold) {
    LayoutRef layout(pango_layout_new(context));
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kSystemFontFamilies);
    pango_font_description_set_absolute_size(font, pointSize * PANGO_SCALE);
    if (bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);

    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    pango_layout_set_text(layout.get(), valid, -1);
    g_free(valid);
    return layout;
}

}  // namespace sim::screen
