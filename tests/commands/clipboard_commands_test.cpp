// Pasting files and pictures, with the clipboard scripted in the headless shell and
// real files on disk: which entries become attachments, the size limits judged by
// the bytes read, and the forms of picture that are passed on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/clipboard_commands.h"
#include "platform/headless_shell.h"
#include "storage/db.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

std::string uri(const fs::path& path) { return "file://" + path.string(); }

void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file of `size` bytes without writing them (sparse).
fs::path sized_file(const test::TempDir& dir, const std::string& name, std::uintmax_t size) {
  const auto path = dir / name;
  write_file(path, "");
  fs::resize_file(path, size);
  return path;
}

std::string error_of(HeadlessShell& shell, bool german = false) {
  try {
    read_clipboard_files_blocking(shell, german);
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(ClipboardFiles, OnlyLocalFileUrisNameAPath) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"FILE://localhost/tmp/x", "/tmp/x"},
      {"file://LocalHost/tmp/x", "/tmp/x"},
      {"file:///tmp/%C3%BCber.pdf", "/tmp/\xC3\xBC" "ber.pdf"},
      {"file://server/share/x.txt", std::nullopt},  // another machine's file
      {"file:relative", std::nullopt},
      {"file://", std::nullopt},
      {"https://example.org/x", std::nullopt},
      {"file:///tmp/x?y", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_from_file_uri(c.uri), c.path) << c.uri;
}

TEST(ClipboardFiles, ALinkToAFileIsFollowedAndAFolderLeftOut) {
  test::TempDir dir;
  write_file(dir / "target.pdf", "%PDF-1.7 content");
  fs::create_symlink(dir / "target.pdf", dir / "link.pdf");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  HeadlessShell shell;
  shell.set_clipboard({uri(dir / "link.pdf"), uri(dir / "folder"), uri(dir / "folder-link"), uri(dir / "missing.txt")},
                      std::nullopt);
  const auto attachments = read_clipboard_files_blocking(shell, false);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].file_name, "link.pdf");
  EXPECT_EQ(attachments[0].content_type, "application/pdf");
  EXPECT_EQ(attachments[0].content_base64, "JVBERi0xLjcgY29udGVudA==");
}

TEST(ClipboardFiles, PerFileLimitIsInclusiveAndComesFirst) {
  test::TempDir dir;
  HeadlessShell shell;
  shell.set_clipboard({uri(sized_file(dir, "exact.bin", 26'214'400))}, std::nullopt);
  EXPECT_EQ(read_clipboard_files_blocking(shell, false).size(), 1u);

  shell.set_clipboard({uri(sized_file(dir, "over.bin", 26'214'401))}, std::nullopt);
  EXPECT_EQ(error_of(shell), "File over.bin exceeds the 25 MB attachment limit.");
  EXPECT_EQ(error_of(shell, true), "Datei over.bin überschreitet das Anhang-Limit von 25 MB.");

  // Two files of 30 MiB: already the first is over the per-file limit.
  const auto a = sized_file(dir, "a.bin", 31'457'280), b = sized_file(dir, "b.bin", 31'457'280);
  shell.set_clipboard({uri(a), uri(b)}, std::nullopt);
  EXPECT_EQ(error_of(shell), "File a.bin exceeds the 25 MB attachment limit.");
}

TEST(ClipboardFiles, TogetherAtMostFiftyMegabytes) {
  test::TempDir dir;
  HeadlessShell shell;
  const auto a = sized_file(dir, "a.bin", 20'971'520), b = sized_file(dir, "b.bin", 20'971'520),
             c = sized_file(dir, "c.bin", 20'971'520);
  shell.set_clipboard({uri(a), uri(b)}, std::nullopt);
  EXPECT_EQ(read_clipboard_files_blocking(shell, false).size(), 2u);
  shell.set_clipboard({uri(a), uri(b), uri(c)}, std::nullopt);
  EXPECT_EQ(error_of(shell), "The pasted files together exceed 50 MB.");
  EXPECT_EQ(error_of(shell, true), "Die eingefügten Dateien überschreiten zusammen 50 MB.");
}

TEST(ClipboardFiles, OnlyTheFirstTwentyFiveEntriesCountSkippedOnesIncluded) {
  test::TempDir dir;
  std::vector<std::string> uris{"file://server/share/skipped.txt"};
  for (int i = 0; i < 29; ++i) {
    const auto path = dir / ("f" + std::to_string(i) + ".txt");
    write_file(path, "x");
    uris.push_back(uri(path));
  }
  HeadlessShell shell;
  shell.set_clipboard(uris, std::nullopt);
  const auto attachments = read_clipboard_files_blocking(shell, false);
  ASSERT_EQ(attachments.size(), 24u);
  EXPECT_EQ(attachments.back().file_name, "f23.txt");
  EXPECT_EQ(attachments.back().content_type, "text/plain; charset=utf-8");
}

TEST(ClipboardFiles, WhatIsNoRegularFileNeverBlocksOrCounts) {
  test::TempDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir / "real.txt", "ok");
  HeadlessShell shell;
  shell.set_clipboard({uri(fifo), "file:///dev/zero", uri(dir / "real.txt")}, std::nullopt);
  const auto attachments = read_clipboard_files_blocking(shell, false);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].file_name, "real.txt");
}

TEST(ClipboardFiles, NamesThatAreNotUtf8GetTheStandInName) {
  test::TempDir dir;
  const std::string name = "bad\xFF.png";
  write_file(dir / name, "");
  fs::resize_file(dir / name, 26'214'401);
  HeadlessShell shell;
  shell.set_clipboard({uri(dir / name)}, std::nullopt);
  EXPECT_EQ(error_of(shell, true), "Datei Anhang überschreitet das Anhang-Limit von 25 MB.");
  fs::resize_file(dir / name, 3);
  auto attachments = read_clipboard_files_blocking(shell, true);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].file_name, "anhang.bin");
  EXPECT_EQ(attachments[0].content_type, "image/png");
  EXPECT_EQ(read_clipboard_files_blocking(shell, false)[0].file_name, "attachment.bin");
}

TEST(ClipboardCommands, AnswersAndGuards) {
  test::AppFixture f;
  test::TempDir dir;
  write_file(dir / "note.md", "# hi");
  f.shell().set_clipboard({uri(dir / "note.md")}, std::nullopt);
  auto files = f.invoke("compose-1", "read_clipboard_files");
  ASSERT_TRUE(files.ok) << files.value;
  EXPECT_EQ(files.value, Json::parse(R"([{"fileName":"note.md","contentType":"text/plain; charset=utf-8","contentBase64":"IyBoaQ=="}])"));
  auto image = f.invoke("main", "read_clipboard_image");
  ASSERT_TRUE(image.ok);
  EXPECT_TRUE(image.value.is_null());  // files, no picture

  f.shell().set_clipboard({}, std::nullopt);
  files = f.invoke("main", "read_clipboard_files");
  ASSERT_TRUE(files.ok);
  EXPECT_EQ(files.value, Json::array());

  EXPECT_EQ(f.invoke("reader-1", "read_clipboard_files").error(), "Disallowed call from a restricted window.");
  f.state()->db->locked.store(true);
  EXPECT_EQ(f.invoke("main", "read_clipboard_image").error(), "Vault is locked. Please unlock first.");
}

TEST(ClipboardImage, OnlyPngOfTheAllowedSizeIsPassedOn) {
  HeadlessShell shell;
  const std::vector<std::uint8_t> signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  shell.set_clipboard({}, signature);
  EXPECT_EQ(read_clipboard_image_blocking(shell), "data:image/png;base64,iVBORw0KGgo=");
  shell.set_clipboard({}, std::vector<std::uint8_t>(signature.begin(), signature.end() - 1));
  EXPECT_EQ(read_clipboard_image_blocking(shell), std::nullopt);
  shell.set_clipboard({}, std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0});
  EXPECT_EQ(read_clipboard_image_blocking(shell), std::nullopt);
  std::vector<std::uint8_t> huge(15'728'641, 0);
  std::copy(signature.begin(), signature.end(), huge.begin());
  shell.set_clipboard({}, huge);
  EXPECT_EQ(read_clipboard_image_blocking(shell), std::nullopt);
  huge.pop_back();
  shell.set_clipboard({}, huge);
  EXPECT_TRUE(read_clipboard_image_blocking(shell));
  shell.set_clipboard({}, std::nullopt);
  EXPECT_EQ(read_clipboard_image_blocking(shell), std::nullopt);
}

}  // namespace
}  // namespace bv
