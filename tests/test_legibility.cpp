// The real program's control panel under a desktop's own colours, measured from a grab of the
// panel: every text on it keeps a contrast of at least 4.5:1 against its background, and the
// sliders' and check boxes' indicators stay visible (at least 3:1).

#include "XSession.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// WCAG 2 relative luminance and contrast ratio of two 0xRRGGBB colours.
double Luminance(uint32_t rgb) {
    const auto channel = [](uint32_t c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(rgb >> 16 & 0xFF) + 0.7152 * channel(rgb >> 8 & 0xFF) +
           0.0722 * channel(rgb & 0xFF);
}

double Contrast(uint32_t a, uint32_t b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Grab {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[std::size_t(y * width + x)]; }
};

// A region of the panel, in client pixels at 96 dots per inch (the panel's fixed layout).
struct Region {
    const char *what;
    int left, top, right, bottom; // right and bottom excluded
};

// Each text of the panel: the row of labels and the caption or text part of a control, each
// as wide as the text may grow before the next control.
constexpr Region kTexts[] = {
    {"Speed", 16, 8, 60, 21},         {"Size", 64, 8, 108, 21},
    {"Rotate", 112, 8, 156, 21},      {"Look", 160, 8, 205, 21},
    {"Translate", 8, 176, 100, 189},  {"Point size", 110, 176, 205, 189},
    {"Angle", 8, 248, 100, 261},      {"Wave Speed", 110, 248, 205, 261},
    {"STOP", 16, 304, 193, 326},      {"Use rotate", 43, 336, 110, 353},
    {"Use wave", 131, 336, 205, 353},
};

// The indicators: each slider's place, and each check box's box.
constexpr Region kIndicators[] = {
    {"TrackBar1", 8, 24, 53, 174},       {"TrackBar2", 64, 24, 109, 73},
    {"TrackBar5", 112, 24, 157, 73},     {"TrackBar12", 160, 24, 205, 73},
    {"TrackBar10", 10, 192, 55, 241},    {"TrackBar15", 152, 192, 197, 241},
    {"TrackBar11", 8, 264, 105, 297},    {"TrackBar16", 112, 264, 201, 297},
    {"CheckBox1 box", 24, 336, 42, 353}, {"CheckBox2 box", 112, 336, 130, 353},
};

// The tick marks beside each slider's handle: the right edge of a vertical slider, the bottom
// of a horizontal one. They are drawn in the frames' colour, which the filled groove and the
// check marks, measured above with them, do not show.
constexpr Region kTickMarks[] = {
    {"TrackBar1 ticks", 43, 24, 53, 174},   {"TrackBar2 ticks", 99, 24, 109, 73},
    {"TrackBar5 ticks", 147, 24, 157, 73},  {"TrackBar12 ticks", 195, 24, 205, 73},
    {"TrackBar10 ticks", 45, 192, 55, 241}, {"TrackBar15 ticks", 187, 192, 197, 241},
    {"TrackBar11 ticks", 8, 287, 105, 297}, {"TrackBar16 ticks", 112, 287, 201, 297},
};

// The panel's background: its most frequent colour.
uint32_t Background(const Grab &g) {
    std::map<uint32_t, int> counts;
    for (uint32_t p : g.pixels) ++counts[p];
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto &a, const auto &b) { return a.second < b.second; })
        ->first;
}

// The highest contrast against the background within the region, and how many pixels reach
// at least the given contrast.
std::pair<double, int> Measure(const Grab &g, const Region &r, uint32_t background, double least) {
    double best = 1.0;
    int reaching = 0;
    for (int y = r.top; y < std::min(r.bottom, g.height); ++y)
        for (int x = r.left; x < std::min(r.right, g.width); ++x) {
            const double c = Contrast(g.at(x, y), background);
            best = std::max(best, c);
            reaching += c >= least;
        }
    return {best, reaching};
}

struct Scheme {
    const char *name;
    QStringList environment;
    const char *kdeglobals; // written to XDG_CONFIG_HOME when given
};

void PrintTo(const Scheme &s, std::ostream *os) {
    *os << s.name;
}

// A KDE colour scheme as Qt's own KDE platform theme reads it.
constexpr const char *kDarkKde = "[Colors:Button]\nBackgroundNormal=49,54,59\n"
                                 "ForegroundNormal=239,240,241\n"
                                 "[Colors:Selection]\nBackgroundNormal=61,174,233\n"
                                 "ForegroundNormal=252,252,252\n"
                                 "[Colors:Tooltip]\nBackgroundNormal=49,54,59\n"
                                 "ForegroundNormal=252,252,252\n"
                                 "[Colors:View]\nBackgroundNormal=27,30,32\n"
                                 "ForegroundNormal=252,252,252\n"
                                 "[Colors:Window]\nBackgroundNormal=42,46,50\n"
                                 "ForegroundNormal=239,240,241\n";
// Light windows with dark tool tips, as many desktops pair them.
constexpr const char *kLightWithDarkTips = "[Colors:Button]\nBackgroundNormal=239,240,241\n"
                                           "ForegroundNormal=35,38,39\n"
                                           "[Colors:Selection]\nBackgroundNormal=61,174,233\n"
                                           "ForegroundNormal=252,252,252\n"
                                           "[Colors:Tooltip]\nBackgroundNormal=35,38,39\n"
                                           "ForegroundNormal=252,252,252\n"
                                           "[Colors:View]\nBackgroundNormal=252,252,252\n"
                                           "ForegroundNormal=35,38,39\n"
                                           "[Colors:Window]\nBackgroundNormal=239,240,241\n"
                                           "ForegroundNormal=35,38,39\n";

// Black high contrast: white on black everywhere, the selection in cyan.
constexpr const char *kBlackHighContrast = "[Colors:Button]\nBackgroundNormal=0,0,0\n"
                                           "ForegroundNormal=255,255,255\n"
                                           "[Colors:Selection]\nBackgroundNormal=26,235,255\n"
                                           "ForegroundNormal=0,0,0\n"
                                           "[Colors:Tooltip]\nBackgroundNormal=0,0,0\n"
                                           "ForegroundNormal=255,255,255\n"
                                           "[Colors:View]\nBackgroundNormal=0,0,0\n"
                                           "ForegroundNormal=255,255,255\n"
                                           "[Colors:Window]\nBackgroundNormal=0,0,0\n"
                                           "ForegroundNormal=255,255,255\n";

// Unset: whatever of the desktop this test itself was started in.
const QStringList kNoDesktop = {
    "QT_QPA_PLATFORMTHEME=", "QT_STYLE_OVERRIDE=",   "GTK_THEME=",
    "XDG_CURRENT_DESKTOP=",  "KDE_SESSION_VERSION=", "DESKTOP_SESSION="};

class UnderAColourScheme : public ::testing::TestWithParam<Scheme> {};

TEST_P(UnderAColourScheme, EveryTextIsLegibleAndEveryIndicatorVisible) {
    const Scheme &scheme = GetParam();
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    QStringList environment = kNoDesktop + scheme.environment;
    if (scheme.kdeglobals) {
        QFile file(config.filePath("kdeglobals"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(scheme.kdeglobals);
        file.close();
        environment << "XDG_CONFIG_HOME=" + config.path() << "XDG_CURRENT_DESKTOP=KDE"
                    << "KDE_SESSION_VERSION=5";
    }
    XSession session;
    const xcb_window_t panel = session.StartProgramAndWaitForWindows(environment).panel;
    ASSERT_NE(panel, 0u); // and painted
    Grab g;
    g.pixels = session.Grab(panel);
    const QRect geometry = session.GeometryOf(panel);
    g.width = geometry.width();
    g.height = geometry.height();
    ASSERT_EQ(g.pixels.size(), std::size_t(g.width * g.height));
    ASSERT_EQ(geometry.size(), QSize(205, 362)) << "the regions are those at 96 dots per inch";

    const uint32_t background = Background(g);
    std::printf("%s: panel background #%06X\n", scheme.name, background);
    for (const Region &r : kTexts) {
        const auto [contrast, reaching] = Measure(g, r, background, 4.5);
        std::printf("  %-12s text contrast %5.2f:1\n", r.what, contrast);
        EXPECT_GE(contrast, 4.5) << r.what;
        EXPECT_GE(reaching, 10) << r.what << ": too little of the text stands out";
    }
    for (const Region &r : kIndicators) {
        const auto [contrast, reaching] = Measure(g, r, background, 3.0);
        std::printf("  %-12s indicator contrast %5.2f:1 (%d pixels at 3:1 or more)\n", r.what,
                    contrast, reaching);
        EXPECT_GE(reaching, 20) << r.what << ": the indicator does not stand out";
    }
    for (const Region &r : kTickMarks) {
        const auto [contrast, reaching] = Measure(g, r, background, 3.0);
        std::printf("  %-16s contrast %5.2f:1 (%d pixels at 3:1 or more)\n", r.what, contrast,
                    reaching);
        EXPECT_GE(reaching, 10) << r.what << ": the tick marks do not stand out";
    }

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Legibility, UnderAColourScheme,
                         ::testing::Values(Scheme{"Default", {}, nullptr},
                                           Scheme{"GtkAdwaitaDark",
                                                  {"QT_QPA_PLATFORMTHEME=gtk3",
                                                   "GTK_THEME=Adwaita:dark"},
                                                  nullptr},
                                           Scheme{"DarkQtPalette", {}, kDarkKde},
                                           Scheme{"LightWithDarkToolTips", {}, kLightWithDarkTips},
                                           Scheme{"BlackHighContrast", {}, kBlackHighContrast}),
                         [](const auto &info) { return std::string(info.param.name); });

// The Speed slider's groove and handle, where the focus shows, as the panel shows them now
// (without its tick marks, whose shade the style may change with the window's activation).
std::vector<uint32_t> SpeedSlider(XSession &session, xcb_window_t panel) {
    const std::vector<uint32_t> all = session.Grab(panel);
    const int width = session.GeometryOf(panel).width();
    std::vector<uint32_t> part;
    for (int y = 24; y < 174; ++y)
        for (int x = 8; x < 8 + 30; ++x)
            if (std::size_t(y * width + x) < all.size())
                part.push_back(all[std::size_t(y * width + x)]);
    return part;
}

// Returns once the program has handled every event that had reached it, and painted what they
// asked for: its render window has shown three new frames since, each drawn after the events
// and paints queued before its tick.
::testing::AssertionResult ProgramCaughtUp(XSession &session, xcb_window_t main) {
    return session.WaitForChanges(main, 3);
}

// Activates the window as a taskbar or Alt+Tab does, and waits until the manager calls it
// active and the X server gives it the keyboard's input.
::testing::AssertionResult Activate(XSession &session, xcb_window_t window) {
    session.Xdotool({"windowactivate", "--sync", QString::number(window)});
    return WaitUntil(
        [&] {
            const std::vector<uint32_t> active =
                session.Property32(session.Root(), "_NET_ACTIVE_WINDOW");
            xcb_get_input_focus_reply_t *focus = xcb_get_input_focus_reply(
                session.connection(), xcb_get_input_focus(session.connection()), nullptr);
            const bool focused = focus && focus->focus == window;
            std::free(focus);
            return !active.empty() && active[0] == window && focused;
        },
        "the manager to call the window active and give it the keyboard");
}

// Reached by the keyboard (the manager activating the panel), the focused Speed slider shows
// its focus at once, as it does after a Tab and a Shift+Tab.
TEST(Focus, ShowsFromTheMomentThePanelIsActive) {
    XSession session;
    session.StartWindowManager("openbox");
    const XSession::Windows w = session.StartProgramAndWaitForWindows(kNoDesktop);
    ASSERT_NE(w.main, 0u);
    ASSERT_NE(w.panel, 0u);
    ASSERT_TRUE(Activate(session, w.main));
    ASSERT_TRUE(ProgramCaughtUp(session, w.main));
    const std::vector<uint32_t> inactive = SpeedSlider(session, w.panel);
    ASSERT_TRUE(Activate(session, w.panel));
    ASSERT_TRUE(ProgramCaughtUp(session, w.main));
    const std::vector<uint32_t> activated = SpeedSlider(session, w.panel);
    session.Key("Tab");
    session.Key("shift+Tab");
    ASSERT_TRUE(ProgramCaughtUp(session, w.main));
    const std::vector<uint32_t> afterTab = SpeedSlider(session, w.panel);
    EXPECT_NE(afterTab, inactive) << "no focus shows on the Speed slider even after a Tab";
    EXPECT_TRUE(activated == afterTab) << "the focus shows only after the first Tab";

    session.Close(w.panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// The panel as it shows with the desktop's Xft.dpi set to this value (0: none), with Qt's own
// scaling off or on, and the size it has.
std::vector<uint32_t> PanelAt(int xftDpi, bool scaling, QSize size) {
    XSession session;
    if (xftDpi) session.SetXftDpi(xftDpi);
    const xcb_window_t panel =
        session
            .StartProgramAndWaitForWindows(
                kNoDesktop +
                QStringList{scaling ? "QT_ENABLE_HIGHDPI_SCALING=" : "QT_ENABLE_HIGHDPI_SCALING=0",
                            "QT_SCALE_FACTOR=", "QT_SCREEN_SCALE_FACTORS=", "QT_FONT_DPI="})
            .panel;
    if (!panel) return {};
    std::vector<uint32_t> pixels = session.Grab(panel);
    EXPECT_EQ(session.GeometryOf(panel).size(), size) << "Xft.dpi " << xftDpi;
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
    return pixels;
}

// Without Qt's scaling the panel keeps its geometry at 96 dots per inch whatever the desktop's
// setting, and so does the style: every text and indicator is whole, as at 96 dots per inch
// (not "Use rot" under CheckBox2, check marks clipped, handles on the tick marks).
TEST(ScaledStyle, FitsTheFixedLayoutWithoutQtsScaling) {
    const std::vector<uint32_t> at96 = PanelAt(0, false, QSize(205, 362));
    ASSERT_EQ(at96.size(), std::size_t(205 * 362));
    for (int dpi : {120, 144, 192}) {
        SCOPED_TRACE("Xft.dpi " + std::to_string(dpi));
        const std::vector<uint32_t> scaled = PanelAt(dpi, false, QSize(205, 362));
        ASSERT_EQ(scaled.size(), at96.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < at96.size(); ++i) differing += at96[i] != scaled[i];
        EXPECT_EQ(differing, 0u) << "pixels that differ from the panel at 96 dots per inch";
    }
    // With Qt's scaling the layout and the style scale together, by the device pixel ratio.
    EXPECT_EQ(PanelAt(192, true, QSize(410, 724)).size(), std::size_t(410 * 724));
}

} // namespace
