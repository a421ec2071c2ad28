// Cloud files as the windows call them, against the fake server: downloads into a
// picked file that never damage an existing one, what reader and compose windows may
// fetch, uploads streamed from picked files, the Base64 road's limits, attachments
// saved to the personal space, and meeting windows held to the https rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/base64.h"
#include "mail/cloud_attachments.h"
#include "server_api/api_transfer.h"
#include "server_api/cloud_files.h"
#include "server_api/meeting_windows.h"
#include "store/accounts.h"
#include "support/app_fixture.h"
#include "support/brivant_server_fake.h"
#include "support/server_windows.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace bv {
namespace {

using ::testing::ElementsAre;

constexpr const char* kRestricted = "Disallowed call from a restricted window.";

std::string file_text(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using test::body_response;

TEST(ReaderDownloadPathTest, OnlyTheOpenMessagesThreePdfPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/api/mail/messages/42/pdf", true},
      {"/api/mail/messages/42/court-pdf", true},
      {"/api/mail/messages/42/conversation/pdf", true},
      {"  /api/mail/messages/42/pdf?inline=1&x=..  ", true},  // the query is not looked at
      {"/api/mail/messages/msg%2B1%40x/pdf", false},          // another message
      {"/api/mail/messages/42/pdf/", false},
      {"/api/mail/messages/42/", false},
      {"/api/mail/messages/42", false},
      {"/api/mail/messages/42/attachments", false},
      {"/api/mail/messages/42/conversation/court-pdf", false},
      {"/api/mail/messages/42/../43/pdf", false},
      {"/api/mail/messages/42/pdf\\", false},
      {"/api/mail/messages/42/p\x01" "df", false},
      {"/api/mail/messages//pdf", false},
      {"/api/files/download", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(reader_download_path_allowed(path, "42"), allowed) << path;
  EXPECT_TRUE(reader_download_path_allowed("/api/mail/messages/msg%2B1%40x/pdf", "msg+1@x"));
  EXPECT_TRUE(reader_download_path_allowed("/api/mail/messages/msg+1@x/conversation/pdf", "msg+1@x"));
}

TEST(UploadContentTypeTest, ByTheLastExtensionInLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/REPORT.PDF", "application/pdf"},
      {"notes.Md", "text/plain; charset=utf-8"},
      {"x.svg", "image/svg+xml"},
      {"x.JPEG", "image/jpeg"},
      {"t.csv", "text/csv; charset=utf-8"},
      {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".pdf", "application/octet-stream"},  // a leading dot starts no extension
      {"mail.eml", "application/octet-stream"},
      {"x.\xff" "pdf", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for_extension(name), type) << name;
}

class CloudFilesTest : public ::testing::Test {
 protected:
  CloudFilesTest() { test::seed_server_windows(f_, fake_, {{"m42", "42"}, {"m43", "43"}}); }

  test::CallResult download(std::string_view window, std::string account, std::string path,
                            Json suggested = nullptr) {
    return f_.invoke(window, "pick_and_download_space_file",
                     Json{{"accountId", account}, {"apiPath", path}, {"suggestedName", suggested}});
  }
  std::size_t api_requests() { return fake_.api_requests().size(); }

  test::BrivantServerFake fake_;
  test::AppFixture f_;
  test::TempDir files_;
};

// Large enough to span many chunks and writes; the gibibyte and its memory ceiling are
// the download benchmark's, where time on a loaded machine does not decide a result.
TEST_F(CloudFilesTest, ALargeBodyStreamsIntoThePickedFileWithNothingLeftBeside) {
  constexpr std::uint64_t kBody = 128ull * 1024 * 1024;
  test::TestHttpResponse big;
  big.generated_body_bytes = kBody;
  big.chunked = true;
  fake_.route("GET", "/api/files/download", big);
  const auto target = files_.path() / "big.bin";
  f_.shell().script_save_dialog(target.string());
  const auto result = download("main", "srv-a", "/api/files/download?space=s&path=%2Fbig.bin", "  big.bin ");
  ASSERT_TRUE(result.ok) << result.error();
  EXPECT_EQ(result.value, kBody);
  EXPECT_EQ(std::filesystem::file_size(target), kBody);
  std::ifstream in(target, std::ios::binary);
  std::string piece(1 << 20, '\0');
  bool all_filler = true;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    all_filler = all_filler && piece.find_first_not_of('x') >= static_cast<std::size_t>(in.gcount());
  }
  EXPECT_TRUE(all_filler);
  EXPECT_THAT(folder_names(files_.path()), ElementsAre("big.bin"));
  const auto dialogs = f_.shell().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].save);
  EXPECT_EQ(dialogs[0].title, "Download File");
  EXPECT_EQ(dialogs[0].suggested_name, "  big.bin ");  // unchanged
}

TEST_F(CloudFilesTest, AFailedDownloadLeavesTheExistingFileAsItWas) {
  fake_.route("GET", "/api/files/missing", body_response(404, R"({"message":"gone"})"));
  test::TestHttpResponse cut;
  cut.generated_body_bytes = 4 * 1024 * 1024;
  cut.cut_after = 1024 * 1024;
  fake_.route("GET", "/api/files/cut", cut);
  const auto target = files_.path() / "report.pdf";
  write_file(target, "the user's own file");

  f_.shell().script_save_dialog(target.string());
  EXPECT_EQ(download("main", "srv-a", "/api/files/missing", "   ").error(), "Download fehlgeschlagen (HTTP 404)");
  f_.shell().script_save_dialog(target.string());
  EXPECT_FALSE(download("main", "srv-a", "/api/files/cut").ok);
  EXPECT_EQ(file_text(target), "the user's own file");
  EXPECT_THAT(folder_names(files_.path()), ElementsAre("report.pdf"));
  EXPECT_EQ(f_.shell().dialogs().at(0).suggested_name, "download.bin");

  fake_.route("GET", "/api/files/small", body_response(200, "fresh"));
  const auto nowhere = files_.path() / "no-such-folder" / "x.bin";
  f_.shell().script_save_dialog(nowhere.string());
  EXPECT_EQ(download("main", "srv-a", "/api/files/small").error(),
            "Zieldatei konnte nicht erstellt werden: " + nowhere.string());

  // A cancelled dialog sends nothing.
  const std::size_t before = api_requests();
  f_.shell().script_save_dialog(std::nullopt);
  const auto cancelled = download("main", "srv-a", "/api/files/small");
  ASSERT_TRUE(cancelled.ok) << cancelled.error();
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(api_requests(), before);
}

// A server name holding a path must not put a folder into the dialog's name field.
TEST_F(CloudFilesTest, TheSaveDialogIsOfferedOnlyTheNamesLastSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"../../.profile", ".profile"},
      {"a\\b.txt", "b.txt"},
      {"secureshare-audit-x/y.pdf", "y.pdf"},
      {"folder/", "download.bin"},
      {"/..", "download.bin"},
      {"x/.", "download.bin"},
  };
  for (const auto& [suggested, offered] : cases) {
    f_.shell().script_save_dialog(std::nullopt);
    ASSERT_TRUE(download("main", "srv-a", "/api/files/small", suggested).ok);
    EXPECT_EQ(f_.shell().dialogs().back().suggested_name, offered) << suggested;
  }
}

TEST_F(CloudFilesTest, ReaderAndComposeWindowsReachOnlyTheirEndpoints) {
  fake_.route("GET", "/api/mail/messages/42/pdf", body_response(200, "%PDF"));
  fake_.route("GET", "/api/files/download", body_response(200, "cloud bytes"));
  const auto target = files_.path() / "m.pdf";
  f_.shell().script_save_dialog(target.string());
  const auto pdf = download("reader-42", "srv-a", "/api/mail/messages/42/pdf?lang=de");
  ASSERT_TRUE(pdf.ok) << pdf.error();
  EXPECT_EQ(file_text(target), "%PDF");

  const std::size_t before = api_requests();
  EXPECT_EQ(download("reader-42", "srv-b", "/api/mail/messages/42/pdf").error(),
            "Downloads for another account are not allowed from the reader window.");
  for (const char* path : {"/api/mail/messages/43/pdf", "/api/mail/messages/42/pdf/", "/api/files/download"}) {
    EXPECT_EQ(download("reader-42", "srv-a", path).error(), "This download endpoint is not allowed from the reader window.")
        << path;
  }
  EXPECT_EQ(download("compose-1", "srv-a", "/api/files/download").error(), kRestricted);

  const auto base64 = [&](std::string_view window, std::string path) {
    return f_.invoke(window, "bv_download_base64", Json{{"accountId", "srv-a"}, {"apiPath", path}});
  };
  EXPECT_EQ(base64("reader-42", "/api/files/download").error(), kRestricted);
  for (const char* path : {"/api/files/download/x", "/api/files/downloads", "/api/files/list"}) {
    EXPECT_EQ(base64("compose-1", path).error(), "This download endpoint is not allowed from the compose window.")
        << path;
  }
  EXPECT_EQ(api_requests(), before);  // nothing refused reached the server

  const auto attached = base64("compose-1", "  /api/files/download?space=s&path=%2Fa.txt ");
  ASSERT_TRUE(attached.ok) << attached.error();
  EXPECT_EQ(attached.value, Json({{"contentType", "application/octet-stream"}, {"base64", base64_encode("cloud bytes")}}));
  EXPECT_EQ(fake_.api_requests().back().target, "/api/files/download?space=s&path=%2Fa.txt");
  EXPECT_TRUE(base64("main", "/api/files/download").ok);
}

class CloudUploadsTest : public CloudFilesTest {
 protected:
  CloudUploadsTest() {
    fake_.route("PUT", "/api/files/content", [this](const test::TestHttpRequest& q) {
      std::lock_guard lk(mutex_);
      puts_.push_back(q);
      if (q.query.find("second") != std::string::npos) return body_response(500, "disk full");
      return test::json_response(200, R"({"ok":true})");
    });
  }
  std::vector<test::TestHttpRequest> puts() {
    std::lock_guard lk(mutex_);
    return puts_;
  }
  test::CallResult upload(std::string folder) {
    return f_.invoke("main", "pick_and_upload_space_files",
                     Json{{"accountId", "srv-a"}, {"spaceId", "sp 1"}, {"folderPath", folder}});
  }

  std::mutex mutex_;
  std::vector<test::TestHttpRequest> puts_;
};

TEST_F(CloudUploadsTest, PickedFilesStreamOneAfterAnotherUntilTheFirstFailure) {
  const std::string big(3 * 4096 + 17, 'b');
  write_file(files_.path() / "REPORT.PDF", big);
  write_file(files_.path() / "second.txt", "2");
  write_file(files_.path() / "third.md", "3");
  f_.shell().script_open_dialog({(files_.path() / "REPORT.PDF").string()});
  const auto one = upload("  /docs/ ");
  ASSERT_TRUE(one.ok) << one.error();
  EXPECT_EQ(one.value, 1);
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0].query, "space=sp%201&path=%2Fdocs%2FREPORT.PDF&overwrite=1");
  EXPECT_EQ(puts()[0].header("Content-Type"), std::optional<std::string>("application/pdf"));
  EXPECT_TRUE(puts()[0].chunked);  // no length announced
  EXPECT_EQ(puts()[0].body, big);
  const auto dialog = f_.shell().dialogs().at(0);
  EXPECT_EQ(dialog.title, "Upload Files to Cloud Drive");
  EXPECT_TRUE(dialog.multiple);

  f_.shell().script_open_dialog({(files_.path() / "third.md").string(), (files_.path() / "second.txt").string(),
                                 (files_.path() / "third.md").string()});
  EXPECT_EQ(upload(" // ").error(), "Upload fehlgeschlagen (HTTP 500): disk full");
  ASSERT_EQ(puts().size(), 3u);
  EXPECT_EQ(puts()[1].query, "space=sp%201&path=%2Fthird.md&overwrite=1");
  EXPECT_EQ(puts()[1].header("Content-Type"), std::optional<std::string>("text/plain; charset=utf-8"));

  // A 401 (answered before the route) sends the whole file again after the re-login.
  fake_.expire_all_tokens();
  f_.shell().script_open_dialog({(files_.path() / "REPORT.PDF").string()});
  ASSERT_TRUE(upload("").ok);
  ASSERT_EQ(puts().size(), 4u);
  EXPECT_EQ(puts()[3].body, big);
  EXPECT_EQ(puts()[3].query, "space=sp%201&path=%2FREPORT.PDF&overwrite=1");
  std::size_t sent = 0;
  for (const auto& q : fake_.api_requests()) sent += q.method == "PUT" && q.query == puts()[3].query ? 1 : 0;
  EXPECT_EQ(sent, 2u);

  const auto gone = files_.path() / "gone.bin";
  f_.shell().script_open_dialog({gone.string()});
  EXPECT_EQ(upload("").error(), "Datei konnte nicht geöffnet werden: " + gone.string());
  EXPECT_EQ(puts().size(), 4u);

  f_.shell().script_open_dialog({});
  EXPECT_EQ(upload("x").value, 0);
  EXPECT_EQ(puts().size(), 4u);
}

TEST_F(CloudUploadsTest, Base64UploadsAreJudgedByLengthThenStrictlyDecoded) {
  const auto put = [&](std::string text, std::string type = "text/plain") {
    return f_.invoke("main", "bv_upload_bytes_base64",
                     Json{{"accountId", "srv-a"}, {"spaceId", "s"}, {"remotePath", "/d/a b.txt"}, {"contentType", type},
                          {"contentBase64", std::move(text)}});
  };
  const std::string too_large = "Drag-and-drop upload exceeds 25 MB. Please use the file picker dialog.";
  const std::string invalid = "Invalid Base64 file data.";
  EXPECT_EQ(put(std::string(34'952'550, 'A')).error(), too_large);
  EXPECT_EQ(put(std::string(34'952'549, 'A')).error(), invalid);  // decoded, then found malformed
  EXPECT_EQ(put(base64_encode(std::string(kApiTransferCap + 1, 'z'))).error(), too_large);
  for (const char* text : {"YQ", "YQ=", "Y Q==", "YR==", "YQ==\n YQ=="}) EXPECT_EQ(put(text).error(), invalid) << text;
  EXPECT_TRUE(puts().empty());

  const auto small = put(" \n YWJj\r\n ", " ");
  ASSERT_TRUE(small.ok) << small.error();
  EXPECT_EQ(small.value, Json({{"ok", true}}));
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0].body, "abc");
  EXPECT_EQ(puts()[0].query, "space=s&path=%2Fd%2Fa%20b.txt&overwrite=1");
  EXPECT_EQ(puts()[0].header("Content-Type"), std::optional<std::string>("application/octet-stream"));

  ASSERT_TRUE(put(base64_encode(std::string(kApiTransferCap, 'z'))).ok);
  EXPECT_EQ(puts().back().body.size(), kApiTransferCap);
  EXPECT_EQ(f_.invoke("compose-1", "bv_upload_bytes_base64",
                      Json{{"accountId", "srv-a"}, {"spaceId", "s"}, {"remotePath", "/x"}, {"contentType", ""},
                           {"contentBase64", "YQ=="}})
                .error(),
            kRestricted);
}

class CloudAttachmentsTest : public CloudUploadsTest {
 protected:
  void add_attachment(const std::string& id, const std::string& message, const std::string& name,
                      const std::string& type, const std::string& content_sql) {
    test::execute(*f_.state()->db, fmt::format("INSERT INTO attachments (id, message_id, file_name, content_type, "
                                               "size_bytes, content) VALUES ('{}', '{}', '{}', '{}', 0, {})",
                                               id, message, name, type, content_sql));
  }
  test::CallResult save(std::string_view window, const std::string& id) {
    return f_.invoke(window, "save_attachment_to_cloud_files", Json{{"attachmentId", id}});
  }
  void spaces(std::string answer) { fake_.route("GET", "/api/files/spaces", test::json_response(200, std::move(answer))); }
};

TEST_F(CloudAttachmentsTest, LandsInThePersonalSpaceRootUnderACleanName) {
  add_attachment("a1", "m42", " dir/sub\\bill\x01.pdf ", "application/pdf", "X'25504446'");
  add_attachment("a2", "m43", "..", " ", "X'00'");
  spaces(R"({"spaces":[{"id":"team","kind":"team"},{"id":"me","kind":"personal"}]})");
  const auto saved = save("reader-42", "a1");
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_EQ(saved.value, "dir_sub_bill.pdf");
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0].query, "space=me&path=%2Fdir_sub_bill.pdf&overwrite=1");
  EXPECT_EQ(puts()[0].body, "%PDF");
  EXPECT_EQ(puts()[0].header("Content-Type"), std::optional<std::string>("application/pdf"));

  EXPECT_EQ(save("reader-42", "a2").error(), "Access to this message is not allowed in this window.");
  spaces(R"([{"id":"first","kind":"Personal"},{"id":"second"}])");
  const auto fallback = save("main", "a2");
  ASSERT_TRUE(fallback.ok) << fallback.error();
  EXPECT_EQ(fallback.value, "attachment.bin");
  EXPECT_EQ(puts().back().query, "space=first&path=%2Fattachment.bin&overwrite=1");
  EXPECT_EQ(puts().back().header("Content-Type"), std::optional<std::string>("application/octet-stream"));

  for (const char* answer : {"[]", R"({"spaces":{"id":"me"}})", R"([{"kind":"personal","id":7}])", R"({"id":"x"})"}) {
    spaces(answer);
    EXPECT_EQ(save("main", "a1").error(), "No personal files space found on the server.") << answer;
  }
  EXPECT_EQ(save("main", "nope").error(), "Attachment not found.");
  EXPECT_EQ(save("meeting-1", "a1").error(), "Disallowed call from an external window.");
}

TEST_F(CloudAttachmentsTest, TheSizeLimitHoldsBeforeAnyRequest) {
  spaces(R"([{"id":"me","kind":"personal"}])");
  add_attachment("exact", "m42", "exact.bin", "application/octet-stream", fmt::format("zeroblob({})", kApiTransferCap));
  add_attachment("over", "m42", "over.bin", "application/octet-stream", fmt::format("zeroblob({})", kApiTransferCap + 1));
  const std::size_t before = api_requests();
  EXPECT_EQ(save("main", "over").error(), "Attachment exceeds 25 MB for direct cloud upload.");
  EXPECT_EQ(api_requests(), before);
  ASSERT_TRUE(save("main", "exact").ok);
  EXPECT_EQ(puts().back().body.size(), kApiTransferCap);

  // An attachment of an IMAP account is loaded, then refused by the account check.
  f_.seed_message("imap-1", "im1");
  add_attachment("imap", "im1", "x.txt", "text/plain", "X'78'");
  EXPECT_EQ(save("main", "imap").error(), "This feature requires a connected brivant server account.");
}

TEST(CloudFileNameTest, SlashesBecomeUnderscoresAndEmptyNamesADefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b\\c.txt", "a_b_c.txt"}, {"  x\x7f.pdf\t", "x.pdf"}, {"r\xc2\x85" "e.txt", "re.txt"},
      {"   ", "anhang.bin"},        {".", "anhang.bin"},       {"..", "anhang.bin"},
      {"\x01..\x02", "anhang.bin"}, {"/", "_"},                {"n\xc2\xa0", "n"},
  };
  for (const auto& [name, cleaned] : cases) EXPECT_EQ(sanitize_cloud_file_name(name, true), cleaned) << name;
  EXPECT_EQ(sanitize_cloud_file_name("..", false), "attachment.bin");
}

TEST(MeetingUrlTest, HttpsOnAnAccountsHostOrAPublicName) {
  const std::set<std::string> hosts{"localhost", "10.0.0.5", "mail.internal"};
  const std::pair<const char*, bool> cases[] = {
      {"https://meet.example.org/room/1", true},
      {"https://MEET.Example.ORG:8443/x", true},
      {"http://meet.example.org/room", false},
      {"http://localhost/room", false},
      {"https://localhost:9443/room", true},
      {"https://LOCALHOST/room", true},
      {"https://10.0.0.5/room", true},
      {"https://10.0.0.6/room", false},
      {"https://127.0.0.1/room", false},
      {"https://mail.internal/x", true},
      {"https://other.internal/x", false},
      {"https://printer.local/x", false},
      {"https://intranet/x", false},
      {"https://[::1]/x", false},
      {"wss://meet.example.org/x", false},
  };
  for (const auto& [url, allowed] : cases) {
    const auto parts = parse_url_parts(url);
    ASSERT_TRUE(parts) << url;
    EXPECT_EQ(is_meeting_url_allowed(*parts, hosts), allowed) << url;
  }
}

TEST_F(CloudFilesTest, MeetingWindowsOpenOnlyForAllowedUrlsAndKeepToTheRule) {
  Account own;
  own.id = "own";
  own.kind = AccountKind::jmap;
  own.email = "a@b";
  own.server_url = "https://LocalHost:8443/jmap";
  upsert_account(*f_.state()->db, own);
  Account bare = own;
  bare.id = "bare";
  bare.server_url = "10.1.1.1:443";  // no scheme: no host of its own
  upsert_account(*f_.state()->db, bare);
  const auto open = [&](std::string url, Json title = nullptr) {
    return f_.invoke("main", "open_meeting_window", Json{{"url", url}, {"title", title}});
  };

  const auto opened = open("  https://meet.example.org/r/1?x=1 ", " Weekly ");
  ASSERT_TRUE(opened.ok) << opened.error();
  EXPECT_TRUE(opened.value.is_null());
  const auto meeting_labels = [&] {
    auto all = f_.shell().window_labels();
    std::erase_if(all, [](const std::string& l) { return !l.starts_with("meeting-"); });
    return all;
  };
  const auto labels = meeting_labels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(std::regex_match(labels[0], std::regex("meeting-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << labels[0];
  const auto page = f_.shell().remote_page(labels[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "https://meet.example.org/r/1?x=1");
  EXPECT_EQ(page->title, " Weekly  - brivant Meeting");
  EXPECT_EQ(std::make_tuple(page->width, page->height, page->min_width, page->min_height),
            std::make_tuple(1160, 760, 720, 520));
  for (const auto& [target, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://meet.example.org/next", true},
           {"https://localhost:1/also", true},
           {"http://meet.example.org/plain", false},
           {"https://192.168.1.1/router", false},
           {"https://10.1.1.1/x", false},
           {"about:blank", false},
           {"bv://app/index.html", false}}) {
    EXPECT_EQ(page->allow_navigation(target), allowed) << target;
  }
  // An external window: no context, and no command answers it.
  EXPECT_EQ(f_.invoke(labels[0], "get_settings").error(), "Disallowed call from an external window.");

  const auto local = open("https://localhost:8443/meet", "   ");
  ASSERT_TRUE(local.ok) << local.error();
  const auto both = meeting_labels();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(f_.shell().remote_page(both[0] == labels[0] ? both[1] : both[0])->title, "Video Meeting - brivant Desktop");
  const std::string refused = "Only encrypted HTTPS meeting URLs on permitted hosts are allowed.";
  // 127.0.0.1 is the host of the fake server's accounts.
  for (const char* url : {"http://localhost:8443/meet", "https://127.0.0.2/x", "https://10.1.1.1/x", "https://intranet/",
                          "http://meet.example.org/"}) {
    EXPECT_EQ(open(url).error(), refused) << url;
  }
  EXPECT_EQ(open("not a url").error(), "Invalid meeting URL.");
  EXPECT_EQ(f_.invoke("compose-1", "open_meeting_window", Json{{"url", "https://meet.example.org/"}}).error(), kRestricted);
  f_.shell().fail_next_window_creation("no display");
  EXPECT_EQ(open("https://meet.example.org/").error(), "no display");
  EXPECT_EQ(meeting_labels().size(), 2u);
}

}  // namespace
}  // namespace bv
