// Brings every attachment content into a sealed ".bvblob" file, wherever it lived
// before (the `content` column or a plain file), so that nothing readable is left
// once local encryption is on. It never touches the old contents: it hands back
// the plain files it replaced, for the caller to destroy once the new state is safe.
#pragma once

#include <filesystem>
#include <vector>

#include "storage/locked_key.h"

namespace bv {

namespace sqlite {
class Connection;
}

// For each attachment row: a row whose ".bvblob" file exists is left alone; else the
// content of its plain file, or else of its `content` column, is sealed with
// `blob_key` into "<2 hex>/<id>.bvblob"; a row with neither stays as it is. All row
// changes are made in one transaction at the end. Returns the absolute paths of the
// plain files that were read, in row order. The caller holds the connection
// exclusively. A failure changes no row; sealed files already written stay behind
// unreferenced and are rewritten by the next run.
std::vector<std::filesystem::path> migrate_attachments_to_blobs(sqlite::Connection& conn,
                                                                const std::filesystem::path& blobs_dir,
                                                                KeyView blob_key);

}  // namespace bv
