// Mails as readable text: the names of the primitives and enumerations and
// the multi-line mail printer that the logs, the traffic log and the
// decoding exports use.
// Threads: any. The name functions return constant texts; the printer
// writes only into the buffer it is given; MailText uses a buffer of the
// calling thread, so formatting on several threads at once never mixes texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FreqCntMails.h"

namespace decode {

// The texts are the library's, never freed or changed. An unlisted value
// gives "unknown " and the type's name.
const char* FreqCntPrimitiveName(std::uint16_t primitive);
const char* FreqCntConnectionModeName(std::uint8_t v);
const char* FreqCntGateTimeName(std::uint8_t v);
const char* FreqCntMeasureModeName(std::uint8_t v);
const char* MervoErrorName(std::uint8_t v);
const char* MervoAccessModeName(std::uint8_t v);
const char* MervoNvsDefaultModeName(std::uint8_t v);
const char* MervoFirmwareName(std::uint8_t v);
// The name of an instrument primitive outside the counter's range, or
// nullptr when it has none.
const char* InstrumentPrimitiveName(std::uint16_t primitive);

inline constexpr std::uint32_t kColorNormal = 5;
inline constexpr std::uint32_t kColorError = 4;
// The printer's longest text is shorter than this; a caller of the decoding
// export provides at least as much.
inline constexpr std::size_t kDecodeRoom = 400;
inline constexpr std::size_t kMailTextRoom = 10000;

// Writes the text of one mail at `text` (at most room - 1 characters and a
// terminating zero) and sets *color to 5, or 4 for a confirm whose status
// line shows an error. Reads no byte beyond the primitive's record. Primitive
// 0x0007 writes nothing at all. Returns the number of characters written.
std::size_t MailToText(const FreqCntMailType* mail, char* text, std::size_t room, std::uint32_t* color);

// "\n<indent>  ErrorCode: <name>" for a confirm; colour 4 when it is not 0.
std::size_t PrintErrorCodeLine(const FreqCntMailType* cfm, char* text, std::size_t room, std::uint32_t* color);

// "->" (incoming) or "<-" (outgoing) and the mail's text, in a buffer of the
// calling thread that stays valid until this thread formats its next mail.
const char* MailText(bool incoming, const FreqCntMailType* mail, std::uint32_t* color);

}  // namespace decode
