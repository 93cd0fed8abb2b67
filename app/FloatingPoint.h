#pragma once

// Floating-point exceptions never trap: a division by zero gives an infinity, 0/0 a NaN, and
// rounding goes to nearest with halves to even. On x86 the x87 control word is 0x133F (all six
// exceptions masked, 64-bit significand, round to nearest), also made the C library's default
// so that it comes back whenever the unit is reset. Set before any window or GL call.
void EstablishFloatingPoint();

constexpr unsigned short kX87ControlWord = 0x133F;
