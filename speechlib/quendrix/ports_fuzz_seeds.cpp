// Seeds of quendrix_ports_fuzz: ports.txt files of encoder folders, with the spacing and line ends
// the parser accepts, and near misses.
#include "tests/fixtures/fuzz_seeds.h"

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    for (const char* d : {
             "mel_in 240000\npos_in 1920000\nenc_out 1920000\n",
             "mel_in 240000\r\npos_in 1920000\r\nenc_out 1920000\r\n",
             "mel_in\t128\npos_in  64\nenc_out 64",
             "mel_in 1\npos_in 1\nenc_out 9223372036854775807\n",
             "mel_in 1\npos_in 1\nenc_out 18446744073709551616\n",
             "mel_in 1\npos_in\nenc_out 1\n",
             "mel_in -1\npos_in 1\nenc_out 1\nextra 2\n",
         })
      w.Add(d);
  });
}
