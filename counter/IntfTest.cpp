// The interface test exports: they check that a caller passes and receives
// 8-, 16- and 32-bit values and a packed record correctly.
// Threads: any; no state and no lock.
#include "Tachyra.h"

extern "C" {

TACHYRA_API void FreqCntIntf_DbgTestFuncCall0(void) {}
TACHYRA_API uint8_t FreqCntIntf_DbgTestFuncCall8(uint8_t v) { return v; }
TACHYRA_API uint16_t FreqCntIntf_DbgTestFuncCall16(uint16_t v) { return v; }
TACHYRA_API uint32_t FreqCntIntf_DbgTestFuncCall32(uint32_t v) { return v; }
TACHYRA_API void FreqCntIntf_DbgGetIntfTestData1(FreqCntIntfTestDataType* out) {
  if (!out) return;
  out->Val8 = 8;
  out->Val16 = 0x10;
  out->Val32 = 0x20;
  out->Val8b = 1;
}

}  // extern "C"
