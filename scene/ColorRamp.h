#pragma once

// Maps a magnitude x >= 0 to a colour on the ramp cyan → blue → magenta → red → yellow → white,
// each band 256 units wide. The components come from x rounded to the nearest integer (halves
// to even) while the band limits test x itself, so the upper half of a band's last unit gives a
// component one outside 0–255 (−1 or 256); the GL clamps it when the colour is handed over.
void ColorRamp(double x, int &R, int &G, int &B);
