// Writes the archive the front-end tests browse: the groupware folders of the reader tests
// under German folder names, their inbox filled to `count` mails, one of them HTML with
// an inline image and an attachment.
//   brivant-pst-fixture <path> [count]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/pst_groupware_items.h"
#include "support/pst_writer.h"

namespace {

// A 1x1 PNG: the inline image the reading pane must show from the archive.
const std::string kInlinePng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae" "B`\x82",
    70);

bv::test::PstMessageContent html_mail() {
  using namespace bv::test;
  PstMessageContent m = pst_mail("Bericht mit Bild", "Bericht als Text");
  m.props.text(0x0C1A, "Anna Beispiel");
  m.props.text(0x0C1F, "anna@x.test");
  m.props.binary(0x1013, "<p>Hallo <b>Welt</b></p><img id=\"inl\" src=\"cid:<IMG1@X>\">"
                         "<a id=\"lnk\" href=\"https://example.org/info\">Info</a>"
                         "<img id=\"remote\" src=\"https://example.org/pixel.png\">"
                         "<script>window.__pstRan = 1;</script><img src=\"x\" onerror=\"window.__pstRan = 2\">");
  m.attachments.push_back(pst_attachment("bild.png", kInlinePng, "image/png", "img1@x"));
  m.attachments.push_back(pst_attachment("bericht.pdf", "%PDF-1.4 Bericht", "application/pdf"));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bv::test;
  if (argc < 2) {
    std::cerr << "usage: brivant-pst-fixture <path> [count]\n";
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 450;
  PstFileContent content = pst_groupware_content();
  // The groupware archive's inbox holds two mails already.
  for (PstFolderContent& folder : content.folders) {
    if (folder.name != "Posteingang") continue;
    folder.messages.push_back(html_mail());
    for (int i = 3; i < count; ++i) folder.messages.push_back(pst_mail("Nachricht " + std::to_string(i), "Text " + std::to_string(i)));
  }
  write_pst_file(content, std::filesystem::path(argv[1]));
  return 0;
}
