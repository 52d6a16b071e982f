// DSD-to-PCM conversion (see dsd_convert.h).
#include "engine/decode/dsd_convert.h"

#include <cstring>

namespace {

// The second half of the filter's symmetric impulse response (96 taps in all); the taps
// sum to about 0.5, so a full-scale DSD signal maps to about +-1.0.
constexpr double kHalfTaps[48] = {
    0.09950731974056658,    0.09562845727714668,    0.08819647126516944,
    0.07782552527068175,    0.06534876523171299,    0.05172629311427257,
    0.0379429484910187,     0.02490921351762261,    0.0133774746265897,
    0.003883043418804416,   -0.003284703416210726,  -0.008080250212687497,
    -0.01067241812471033,   -0.01139427235000863,   -0.0106813877974587,
    -0.009007905078766049,  -0.006828859761015335,  -0.004535184322001496,
    -0.002425035959059578,  -0.0006922187080790708, 0.0005700762133516592,
    0.001353838005269448,   0.001713709169690937,   0.001742046839472948,
    0.001545601648013235,   0.001226696225277855,   0.0008704322683580222,
    0.0005381636200535649,  0.000266446345425276,   7.002968738383528e-05,
    -5.279407053811266e-05, -0.0001140625650874684, -0.0001304796361231895,
    -0.0001189970287491285, -9.396247155265073e-05, -6.577634378272832e-05,
    -4.07492895872535e-05,  -2.17407957554587e-05,  -9.163058931391722e-06,
    -2.017460145032201e-06, 1.249721855219005e-06,  2.166655190537392e-06,
    1.930520892991082e-06,  1.319400334374195e-06,  7.410039764949091e-07,
    3.423230509967409e-07,  1.244182214744588e-07,  3.130441005359396e-08,
};

constexpr int kTables = 6;
uint8_t reversed[256];
float tables[kTables][256];
bool built = false;

}  // namespace

void dsd_conv_tables() {
  if (built) return;
  for (int e = 0; e < 256; ++e) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
      if (e & (1 << b)) r = static_cast<uint8_t>(r | 0x80 >> b);
    reversed[e] = r;
    for (int t = 0; t < kTables; ++t) {
      double sum = 0;
      for (int m = 0; m < 8; ++m) sum += ((e >> (7 - m)) & 1 ? 1.0 : -1.0) * kHalfTaps[8 * t + m];
      tables[kTables - 1 - t][e] = static_cast<float>(sum);
    }
  }
  built = true;
}

uint8_t dsd_bit_reverse(uint8_t byte) { return reversed[byte]; }

// Idle history as the window would hold it after a run of idle input: the six bytes
// before pos as they came, the ten older ones already bit-reversed (0x69 reads 0x96).
// An idle input then gives exact zeros from its first byte.
static void fill_idle(DsdConverter* conv) {
  std::memset(conv->fifo, 0x96, sizeof conv->fifo);
  for (uint32_t back = 1; back <= 6; ++back) conv->fifo[(conv->pos - back) & 15] = 0x69;
}

DsdConverter dsd_conv_new() {
  DsdConverter c;
  c.pos = 0;
  fill_idle(&c);
  return c;
}

void dsd_conv_reset(DsdConverter* conv) { fill_idle(conv); }

void dsd_conv_translate(DsdConverter* conv, uint32_t count, const uint8_t* src, uint32_t src_stride,
                        bool lsb_first, float* dst, uint32_t dst_stride) {
  uint32_t pos = conv->pos;
  uint8_t* fifo = conv->fifo;
  for (uint32_t n = 0; n < count; ++n, src += src_stride, dst += dst_stride) {
    fifo[pos] = lsb_first ? reversed[*src] : *src;
    // The byte six places back leaves the newer half of the window for the older one,
    // which is read in reverse time order.
    uint8_t& turned = fifo[(pos - 6) & 15];
    turned = reversed[turned];
    float acc = 0;
    for (uint32_t i = 0; i < kTables; ++i)
      acc += tables[i][fifo[(pos - i) & 15]] + tables[i][fifo[(pos - 11 + i) & 15]];
    *dst = acc;
    pos = (pos + 1) & 15;
  }
  conv->pos = pos;
}
