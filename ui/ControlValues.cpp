#include "ControlValues.h"

#include <algorithm>

ControlValues Controls;

const SliderRange &RangeOf(Slider s) {
    return SliderTable[static_cast<std::size_t>(s)];
}

void ControlValues::SetPosition(Slider s, int position) {
    const SliderRange &r = RangeOf(s);
    positions_[Index(s)] = std::clamp(position, r.min, r.max);
}

void ControlValues::Reset() {
    for (const SliderRange &r : SliderTable) positions_[Index(r.slider)] = r.def;
    for (const BoxDefault &b : BoxTable) checked_[Index(b.box)] = b.checked;
}

// Each table row stands at the index of the control it names.
static_assert([] {
    for (std::size_t i = 0; i < SliderTable.size(); ++i)
        if (static_cast<std::size_t>(SliderTable[i].slider) != i) return false;
    for (std::size_t i = 0; i < BoxTable.size(); ++i)
        if (static_cast<std::size_t>(BoxTable[i].box) != i) return false;
    return true;
}());
