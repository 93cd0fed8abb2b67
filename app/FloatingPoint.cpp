#include "FloatingPoint.h"

#include <cfenv>
#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

void EstablishFloatingPoint() {
    fedisableexcept(FE_ALL_EXCEPT); // masks x87 and SSE alike
    std::fesetround(FE_TONEAREST);
#if defined(__i386__) || defined(__x86_64__)
    __fpu_control = kX87ControlWord; // what the C library loads when it resets the unit
    fpu_control_t word = kX87ControlWord;
    _FPU_SETCW(word);
#endif
}
