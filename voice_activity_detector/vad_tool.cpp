// Runs the detector over a stream: reads 32-bit float samples (48000 Hz mono, 16-bit scale) from stdin
// and writes one 32-bit float speech probability per complete 480-sample frame to stdout.
#include <cstdio>
#include <vector>

#include "voice_activity_detector/vad.hpp"

int main() {
  vad::RnnVad detector;
  std::vector<float> frame(vad::kFrameSize);
  while (std::fread(frame.data(), sizeof(float), frame.size(), stdin) == frame.size()) {
    const float p = detector.process_frame(frame);
    if (std::fwrite(&p, sizeof p, 1, stdout) != 1) return 1;
  }
  return std::ferror(stdin) ? 1 : 0;
}
