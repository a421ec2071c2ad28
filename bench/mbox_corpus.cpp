#include "mbox_corpus.h"

#include <fstream>

namespace bench {

std::string mbox_corpus_message(int n) {
  std::string m = "From: Absender " + std::to_string(n % 97) + " <absender" + std::to_string(n % 97) +
                  "@example.org>\nTo: anna@example.org\nSubject: Bericht " + std::to_string(n) +
                  "\nDate: Mon, 6 Jan 2025 10:00:00 +0100\nMessage-ID: <bench-" + std::to_string(n) +
                  "@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                  "Content-Type: text/plain; charset=utf-8\n\n";
  const std::size_t text = n % 4 == 0 ? 10'000 : 29'000;
  for (int line = 0; m.size() < text; ++line) {
    m += "Zeile " + std::to_string(line) + " des Berichts über das Projekt, mit den Zahlen des Quartals.\n";
  }
  if (n % 4 == 0) {
    m += "--b\nContent-Type: application/pdf; name=\"anhang.pdf\"\nContent-Transfer-Encoding: base64\n\n";
    for (int line = 0; line < 260; ++line) m.append(76, 'Q').push_back('\n');
  }
  return m + "--b--\n";
}

std::uint64_t write_mbox_corpus(const std::filesystem::path& file, int count) {
  std::uint64_t bytes = 0;
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < count; ++i) {
    const std::string m = "From bench@example.org Mon Jan  6 10:00:00 2025\n" + mbox_corpus_message(i) + "\n";
    bytes += m.size();
    out << m;
  }
  return bytes;
}

}  // namespace bench
