// The host's reply writer on its vector loops (SSE on x86-64, NEON on arm64) and on its byte
// loops, side by side, in MB/s of input: 1 MiB texts of plain words, of characters to escape,
// of valid non-ASCII text, and of the same text with a byte that is not UTF-8 in every 16 KiB
// window or every 256 bytes. Median of ROUNDS (first argument, default 15) rounds each, in
// processor time.

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json_loops_entry.h"

namespace {

constexpr std::size_t kSize = 1024 * 1024;

std::string repeated(const std::string& piece) {
  std::string out;
  while (out.size() + piece.size() <= kSize) out += piece;
  return out + std::string(kSize - out.size(), 'x');
}

std::string withWrongByteEvery(std::string text, std::size_t every) {
  for (std::size_t at = every / 2; at < text.size(); at += every) {
    while ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;  // on a character's first byte
    text[at] = '\xff';
  }
  return text;
}

double medianMBps(const JsonLoops& loops, const std::string& text, int rounds, std::size_t& sink) {
  std::vector<double> rates;
  std::string out;
  for (int r = 0; r < rounds; ++r) {
    out.clear();
    // Processor time, not wall time: the machine is shared, and an emulator's figures move with its load.
    const std::clock_t start = std::clock();
    loops.appendString(out, text);
    const double micros = 1e6 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    rates.push_back(static_cast<double>(text.size()) / std::max(micros, 1.0));
    sink += out.size();
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string words = repeated("https://example.test/downloads/file-name.zip?size=large Title of a page ");
  const std::string escapes = repeated("\"\\<&\xe2\x80\xa8\n\xc3\xa9");
  const std::string accents = repeated("caf\xc3\xa9 \xe2\x82\xac 12 na\xc3\xafve \xf0\x9f\x98\x80 r\xc3\xa9sum\xc3\xa9, ");
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"plain words", words},
      {"characters to escape", escapes},
      {"valid non-ASCII text", accents},
      {"non-ASCII, a wrong byte every 16 KiB window", withWrongByteEvery(accents, 16 * 1024)},
      {"non-ASCII, a wrong byte every 256 bytes", withWrongByteEvery(accents, 256)},
  };
  const JsonLoops vector = vectorLoops(), portable = portableLoops();
  std::size_t sink = 0;
  std::printf("reply writer, MB/s of a 1 MiB text, median of %d: %s | %s | ratio\n", rounds, vector.name, portable.name);
  for (const auto& t : texts) {
    const double v = medianMBps(vector, t.text, rounds, sink);
    const double b = medianMBps(portable, t.text, rounds, sink);
    std::printf("  %-45s %7.0f | %7.0f | %.2f\n", t.name, v, b, v / b);
  }
  std::printf("[%zu]\n", sink % 10);
  return 0;
}
