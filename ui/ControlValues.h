#pragma once

// The values the user steers from the control panel: the positions of its sixteen sliders and
// the states of its two check boxes, each named after its control. This part is plain C++ so
// that the scene and its tests read the values without any window; the panel (Unit2) is their
// only writer. Before the panel exists every value stands at its default.

#include <array>
#include <cstddef>

// clang-format off
enum class Slider {
    TrackBar1, TrackBar2, TrackBar3, TrackBar4, TrackBar5, TrackBar6, TrackBar7, TrackBar8,
    TrackBar9, TrackBar10, TrackBar11, TrackBar12, TrackBar13, TrackBar14, TrackBar15, TrackBar16,
};
// clang-format on
enum class Box { CheckBox1, CheckBox2 };

struct SliderRange {
    Slider slider;
    const char *name;  // the control's name
    const char *group; // the label the slider stands under
    const char *axis;  // "X", "Y", "Z", or "" for a slider of its own
    int min, max, def;
};

struct BoxDefault {
    Box box;
    const char *name;
    bool checked;
};

// The single source of ranges and defaults; the panel builds its controls from it.
// Size, Rotate and Translate hold tenths; Look is taken as it is.
inline constexpr std::array<SliderRange, 16> SliderTable{{
    {Slider::TrackBar1, "TrackBar1", "Speed", "", 1, 500, 100}, // timer interval, ms
    {Slider::TrackBar2, "TrackBar2", "Size", "X", 1, 40, 10},
    {Slider::TrackBar3, "TrackBar3", "Size", "Y", 1, 40, 10},
    {Slider::TrackBar4, "TrackBar4", "Size", "Z", 1, 40, 10},
    {Slider::TrackBar5, "TrackBar5", "Rotate", "X", -30, 30, -10}, // rotation axis
    {Slider::TrackBar6, "TrackBar6", "Rotate", "Y", -30, 30, -10},
    {Slider::TrackBar7, "TrackBar7", "Rotate", "Z", -30, 30, -10},
    {Slider::TrackBar8, "TrackBar8", "Translate", "X", -30, 30, 0},
    {Slider::TrackBar9, "TrackBar9", "Translate", "Y", -30, 30, 0},
    {Slider::TrackBar10, "TrackBar10", "Translate", "Z", -30, 30, 0},
    {Slider::TrackBar11, "TrackBar11", "Angle", "", 1, 10, 2},   // degrees per rotation step
    {Slider::TrackBar12, "TrackBar12", "Look", "X", -30, 30, 0}, // eye position
    {Slider::TrackBar13, "TrackBar13", "Look", "Y", -30, 30, 0},
    {Slider::TrackBar14, "TrackBar14", "Look", "Z", -30, 30, 10},
    {Slider::TrackBar15, "TrackBar15", "Point size", "", 1, 10, 5}, // size per unit of wave
    {Slider::TrackBar16, "TrackBar16", "Wave Speed", "", 1, 20, 5}, // phase step, millionths
}};

inline constexpr std::array<BoxDefault, 2> BoxTable{{
    {Box::CheckBox1, "CheckBox1", true}, // "Use rotate": rotation steps advance with the ticks
    {Box::CheckBox2, "CheckBox2", true}, // "Use wave": the wave phase advances
}};

class ControlValues {
  public:
    ControlValues() { Reset(); }

    int Position(Slider s) const { return positions_[Index(s)]; }
    bool Checked(Box b) const { return checked_[Index(b)]; }

    // A slider's value always lies in its range: a position outside it is clamped.
    void SetPosition(Slider s, int position);
    void SetChecked(Box b, bool checked) { checked_[Index(b)] = checked; }
    void Reset();

  private:
    template <class E> static constexpr std::size_t Index(E e) {
        return static_cast<std::size_t>(e);
    }

    std::array<int, SliderTable.size()> positions_{};
    std::array<bool, BoxTable.size()> checked_{};
};

// The process-wide control values, read by naming a control at the moment of use.
extern ControlValues Controls;

const SliderRange &RangeOf(Slider s);
