// Which instruction-set extensions the processor offers, checked once, so that the block
// ciphers and hashes can use the dedicated instructions and fall back to portable code.
#pragma once

namespace tessaline {

namespace cpu {

bool hasAesInstructions();  // AES-NI with SSE4.1
bool hasShaInstructions();  // SHA extensions with SSSE3 and SSE4.1
bool hasCarrylessMultiply();  // PCLMULQDQ
bool hasWideMultiply();  // MULX (BMI2) with ADCX/ADOX (ADX)

// Makes every check answer false, so tests and benchmarks can run the portable code.
void setExtensionsAllowed(bool allowed);

}  // namespace cpu

}  // namespace tessaline
