#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/blobs.h"
#include "storage/key_derivation.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> content_of(std::size_t n) {
  std::vector<std::uint8_t> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8));
  return c;
}

struct BlobFileTest : testing::Test {
  test::TempDir dir;
  KeyBytes key = [] {
    std::array<std::uint8_t, kKeyLen> db{};
    db[0] = 42;
    return derive_blob_key(db);
  }();

  std::vector<std::uint8_t> read_back(const fs::path& p, std::optional<KeyView> k = std::nullopt) {
    std::vector<std::uint8_t> out;
    const auto total = read_encrypted_blob(p, [&](std::span<const std::uint8_t> part) {
      out.insert(out.end(), part.begin(), part.end());
    }, k.value_or(key.span()));
    EXPECT_EQ(total, out.size());
    return out;
  }

  std::string read_error(const fs::path& p, std::optional<KeyView> k = std::nullopt) {
    try {
      read_back(p, k);
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }
};

TEST(BlobPathTest, RelativePaths) {
  struct Case {
    const char* id;
    const char* ext;
    const char* path;
  } cases[] = {
      {"local-9x", "bin", "ca/local-9x.bin"},
      {"3F2a-0001", "bvblob", "3f/3F2a-0001.bvblob"},
      {"xyz", "bin", "xyz.bin"},
      {"x-y-z9", "bin", "x-y-z9.bin"},
      {"", "bin", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(blob_relative_path(c.id, c.ext), c.path) << c.id;
}

TEST(BlobPathTest, ResolveAcceptsOnlyPathsInsideBlobs) {
  const fs::path blobs = "/data/blobs";
  EXPECT_EQ(resolve_blob_path(blobs, "ab/x.bin"), fs::path("/data/blobs/ab/x.bin"));
  EXPECT_EQ(resolve_blob_path(blobs, "x.bin"), fs::path("/data/blobs/x.bin"));
  for (const std::string& bad : std::vector<std::string>{"", "ab/../x.bin", "/ab/x.bin", "ab\\x.bin", "c:x.bin", "a/b/c.bin", "a//b.bin", "..",
                          "./x.bin", "ab/.", "ab/", std::string("ab/x\0.bin", 9), "x..bin"}) {
    try {
      resolve_blob_path(blobs, bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Ungültiger Blob-Pfad") << bad;
    }
  }
}

TEST_F(BlobFileTest, ChunkLayoutAndRoundTrips) {
  // Size on disk: header, full chunks, and a final chunk that may be empty.
  auto expected_size = [](std::size_t n) {
    const std::size_t full = n / kBlobChunkSize;
    return kBlobHeaderLen + full * (kBlobChunkHeaderLen + kBlobChunkSize + 16) + kBlobChunkHeaderLen +
           (n % kBlobChunkSize) + 16;
  };
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(n);
    const auto content = content_of(n);
    const auto path = dir / ("b" + std::to_string(n));
    EXPECT_EQ(write_encrypted_blob(content, path, key.span()), n);
    const auto raw = read_bytes(path);
    EXPECT_EQ(raw.size(), expected_size(n));
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), std::string("BVBLB01\0", 8));
    EXPECT_EQ(read_back(path), content);
  }
  EXPECT_EQ(expected_size(0), 73u);
  // 65,536 bytes: one full chunk that is not final, then an empty final one.
  const auto raw = read_bytes(dir / "b65536");
  EXPECT_EQ(raw[40 + 4], 0);
  const std::size_t second = 40 + 17 + 65536 + 16;
  EXPECT_EQ(raw[second + 4], 1);
  EXPECT_EQ(raw[second], 16);  // L = 0 + tag
}

TEST_F(BlobFileTest, TamperingIsDetected) {
  const auto path = dir / "blob";
  write_encrypted_blob(content_of(3 * 65536 + 100), path, key.span());
  const auto good = read_bytes(path);
  const std::size_t chunk = kBlobChunkHeaderLen + kBlobChunkSize + 16;
  const std::size_t last = kBlobHeaderLen + 3 * chunk;
  const std::string auth = "Anhang-Entschlüsselung fehlgeschlagen (manipuliert oder falscher Schlüssel)";

  auto with = [&](auto change) {
    auto bytes = good;
    change(bytes);
    write_bytes(path, bytes);
    return read_error(path);
  };
  EXPECT_EQ(with([&](auto& b) { b.resize(last); }), "Abgeschnittene verschlüsselte Anhang-Datei");
  EXPECT_EQ(with([&](auto& b) { b.resize(last + 5); }), "Abgeschnittene verschlüsselte Anhang-Datei");
  EXPECT_EQ(with([&](auto& b) { b[last + 4] = 0; }), auth) << "final flag cleared";
  EXPECT_EQ(with([&](auto& b) { b[kBlobHeaderLen + 4] = 1; }), auth) << "final flag set early";
  EXPECT_EQ(with([&](auto& b) {
              std::swap_ranges(b.begin() + kBlobHeaderLen, b.begin() + kBlobHeaderLen + chunk,
                               b.begin() + kBlobHeaderLen + chunk);
            }),
            auth)
      << "chunks swapped";
  EXPECT_EQ(with([&](auto& b) { b[last + 20] ^= 1; }), auth) << "ciphertext bit";
  EXPECT_EQ(with([&](auto& b) { b[9] ^= 1; }), auth) << "file id";
  EXPECT_EQ(with([&](auto& b) {
              b[kBlobHeaderLen] = 0x41;  // 65,601 = 0x10041
              b[kBlobHeaderLen + 1] = 0x00;
              b[kBlobHeaderLen + 2] = 0x01;
            }),
            "Beschädigte Blob-Chunk-Größe");
  EXPECT_EQ(with([&](auto& b) { b[0] = 'X'; }), "Ungültiges Blob-Format");
  EXPECT_EQ(with([&](auto& b) { b.resize(39); }), "unexpected end of file");
  EXPECT_EQ(with([&](auto& b) { b.resize(last + 17 + 10); }), "unexpected end of file");
  // Bytes after the final chunk are ignored.
  EXPECT_EQ(with([&](auto& b) { b.push_back(0xFF); }), "no error");

  write_bytes(path, good);
  std::array<std::uint8_t, kKeyLen> wrong{};
  EXPECT_EQ(read_error(path, KeyView(wrong)), auth);

  // A blob moved between files does not open: each file has its own id.
  const auto other = dir / "other";
  write_encrypted_blob(content_of(3 * 65536 + 100), other, key.span());
  auto mixed = read_bytes(other);
  std::copy(good.begin() + kBlobHeaderLen, good.end(), mixed.begin() + kBlobHeaderLen);
  write_bytes(path, mixed);
  EXPECT_EQ(read_error(path), auth);
}

TEST_F(BlobFileTest, StoreWritesPlainOrSealedFilesAndRemoveDeletesThem) {
  const auto blobs = dir / "blobs";
  const auto content = content_of(1000);
  const std::string plain = store_attachment_blob(blobs, "local-9x", content, std::nullopt);
  EXPECT_EQ(plain, "ca/local-9x.bin");
  EXPECT_EQ(read_bytes(blobs / "ca" / "local-9x.bin"), content);

  const std::string sealed = store_attachment_blob(blobs, "3F2a", content, key.span());
  EXPECT_EQ(sealed, "3f/3F2a.bvblob");
  EXPECT_EQ(read_back(resolve_blob_path(blobs, sealed)), content);

  // Rewriting replaces the whole file and leaves nothing else behind.
  store_attachment_blob(blobs, "3F2a", content_of(5), key.span());
  EXPECT_EQ(read_back(resolve_blob_path(blobs, sealed)), content_of(5));
  EXPECT_EQ(std::distance(fs::directory_iterator(blobs / "3f"), fs::directory_iterator{}), 1);

  remove_blob_file(blobs, plain, false);
  remove_blob_file(blobs, sealed, true);
  EXPECT_FALSE(fs::exists(blobs / "ca" / "local-9x.bin"));
  EXPECT_FALSE(fs::exists(blobs / "3f" / "3F2a.bvblob"));
  remove_blob_file(blobs, "../outside", true);  // ignored
  remove_blob_file(blobs, "3f/missing.bvblob", true);

  EXPECT_THROW(store_attachment_blob(blobs, "../../evil", content, std::nullopt), Error);
}

std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(BlobFileTest, ABatchShowsItsFilesOnlyOnceDurableAndLeavesNothingWhenDropped) {
  const auto blobs = dir / "blobs";
  {
    BlobBatch dropped(blobs, key.span());
    dropped.add("ab1", content_of(10));
    dropped.add("cd2", content_of(70000));
  }
  EXPECT_EQ(names_below(blobs), std::vector<std::string>{});

  BlobBatch batch(blobs, std::nullopt);
  EXPECT_EQ(batch.add("ab1", content_of(10)), "ab/ab1.bin");
  EXPECT_EQ(batch.add("ab2", content_of(0)), "ab/ab2.bin");
  EXPECT_EQ(batch.add("x", content_of(3)), "x.bin");
  EXPECT_FALSE(fs::exists(blobs / "ab" / "ab1.bin"));
  batch.make_durable();
  EXPECT_EQ(names_below(blobs), (std::vector<std::string>{"ab/ab1.bin", "ab/ab2.bin", "x.bin"}));
  EXPECT_EQ(read_bytes(blobs / "ab" / "ab1.bin"), content_of(10));
  EXPECT_EQ(read_bytes(blobs / "ab" / "ab2.bin"), content_of(0));

  BlobBatch sealed(blobs, key.span());
  const std::string path = sealed.add("cd2", content_of(70000));
  sealed.make_durable();
  EXPECT_EQ(read_back(resolve_blob_path(blobs, path)), content_of(70000));
}

TEST_F(BlobFileTest, LinksInsideBlobsNeverLeadOutside) {
  const auto blobs = dir / "blobs";
  const auto outside = dir / "outside";
  fs::create_directories(blobs);
  fs::create_directories(outside);
  const std::vector<std::uint8_t> precious = {1, 2, 3};
  write_bytes(outside / "ab.bin", precious);
  // A planted link in place of a sub-folder, and one in place of a blob file.
  fs::create_directory_symlink(outside, blobs / "ab");
  fs::create_symlink(outside / "ab.bin", blobs / "ab.bin");

  remove_blob_file(blobs, "ab/ab.bin", true);
  remove_blob_file(blobs, "ab.bin", true);
  EXPECT_EQ(read_bytes(outside / "ab.bin"), precious);
  EXPECT_FALSE(fs::is_symlink(blobs / "ab.bin"));

  try {
    store_attachment_blob(blobs, "ab", content_of(10), std::nullopt);
    ADD_FAILURE() << "wrote through a linked folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Ungültiger Blob-Pfad");
  }
  EXPECT_FALSE(fs::exists(outside / "ab.bin.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace bv
